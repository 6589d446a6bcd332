// Chip-card library: the connection to the reader with the selection of the payment
// application, card status, status-word tables, the PIN commands and the file, record and
// serial commands. Every exchange goes through the PC/SC helpers over the current record.
#include <cstdio>
#include <cstring>
#include <string>

#include "CodeTable.h"
#include "KvCryptOwners.h"
#include "KvXWebATMCard.h"
#include "Secret.h"
#include "kvlog.h"

namespace KvWebATM {

// Zeroes the buffer first, so bytes of an earlier answer cannot show behind a short one. The
// status word in the state changes only when the transport returned KVSC_OK: after a failed
// exchange it still holds the previous word, so callers test the return value before they judge
// it. KVSC_OK says nothing about the card's verdict; that takes SW12_TRAN.
int exchange(const uint8_t* apdu, uint32_t length, Answer& answer, bool noDump) {
    memset(answer.bytes, 0, sizeof answer.bytes);
    answer.length = sizeof answer.bytes - 1;
    int sw = 0;
    int rc = sendRawAPDUEx(kvWebATMState().status, apdu, length, answer.bytes, &answer.length, &sw, noDump);
    if (rc == KVSC_OK) kvWebATMState().guiSW12 = static_cast<uint32_t>(sw);
    return rc;
}

}  // namespace KvWebATM

using KvWebATM::Answer;
using KvWebATM::exchange;

KvWebATMState::~KvWebATMState() {
    KvSCStatusRelease(status);
}

// Takes over the other record's connection and nulls it there, so the other destructor cannot give
// back what this record now owns. The old connection is released first, unless both hold the same
// pointer, where the release would end the connection being taken over.
KvWebATMState& KvWebATMState::operator=(KvWebATMState&& other) noexcept {
    if (this != &other) {
        if (status != other.status) KvSCStatusRelease(status);
        status = other.status;
        other.status = nullptr;
        guiSW12 = other.guiSW12;
        memcpy(selectedEFID, other.selectedEFID, sizeof selectedEFID);
        gisAdvReader = other.gisAdvReader;
        gMinPassLen = other.gMinPassLen;
        gMaxPassLen = other.gMaxPassLen;
    }
    return *this;
}

// The local static is built on first use, so the reference S can bind to it during static
// initialisation, whatever order the source files are initialised in.
KvWebATMState& kvWebATMState() {
    static KvWebATMState state;
    return state;
}

namespace {

KvWebATMState& S = kvWebATMState();

// Both 0x6608 and 0x6610 give KVSC_ERR_SW_6608 here, while READ RECORD's own table treats 0x6610
// as a bad argument and has no row for 0x6608 or 0x69F0. Check both tables when a word is added.
constexpr KalmoraCodeRow<uint32_t> kStatusWords[] = {
    {0x9000, KVATM_OK},
    {0x6602, KVATM_ERR_BAD_ARGUMENT},
    {0x6640, KVATM_ERR_BAD_ARGUMENT},
    {0x6700, KVATM_ERR_BAD_ARGUMENT},
    {0x6B00, KVATM_ERR_BAD_ARGUMENT},
    {0x6D00, KVATM_ERR_BAD_ARGUMENT},
    {0x6E00, KVATM_ERR_BAD_ARGUMENT},
    {0x6608, KVSC_ERR_SW_6608},
    {0x6610, KVSC_ERR_SW_6608},
    {0x6620, KVSC_ERR_SW_6620},
    {0x69F0, KVATM_ERR_CANCELLED},
};

// READ RECORD judges its answer by a table of its own.
constexpr KalmoraCodeRow<uint32_t> kReadRecordWords[] = {
    {0x9000, KVATM_OK},
    {0x6602, KVATM_ERR_BAD_ARGUMENT},
    {0x6610, KVATM_ERR_BAD_ARGUMENT},
    {0x6640, KVATM_ERR_BAD_ARGUMENT},
    {0x6700, KVATM_ERR_BAD_ARGUMENT},
    {0x6B00, KVATM_ERR_BAD_ARGUMENT},
    {0x6D00, KVATM_ERR_BAD_ARGUMENT},
    {0x6E00, KVATM_ERR_BAD_ARGUMENT},
    {0x6620, KVSC_ERR_SW_6620},
};

// Connection results without a row come out of RTN_TRAN as KVATM_ERR_CONNECT.
constexpr KalmoraCodeRow<long> kConnectResults[] = {
    {KVSC_OK, KVATM_OK},
    {KVATM_ERR_PASSED_ON, KVATM_ERR_PASSED_ON},
    {KVSC_ERR_NO_CARD, KVATM_ERR_NOT_READY},
    {SCARD_E_NO_READERS_AVAILABLE, KVATM_ERR_NO_READERS},
};

// ISO 7816-4 SELECT by application name: 00 A4 04 00, the length 08, eight name bytes and a
// closing 00 for the expected answer length.
const uint8_t kSelectAid[] = {0x00, 0xA4, 0x04, 0x00, 0x08, 0xA0, 0x00,
                              0x00, 0x01, 0x72, 0x95, 0x00, 0x01, 0x00};

// The pointer is cleared after the release; left in place, it would be released again by the next
// connect or by the state's destructor.
void releaseConnection() {
    KvSCStatusRelease(S.status);
    S.status = nullptr;
}

// The eight-byte PIN block: digits packed two a byte, F after an odd count, FF after them.
int pinBlock(const char* pin, int length, uint8_t block[8]) {
    // Sixteen digits are the most that eight bytes can hold. As an example, 1234567 becomes 12 34
    // 56 7F FF FF FF FF: the F fills the odd half byte, the preset FF the unused bytes. This limit
    // holds whatever range KvWebATM_SetPINRange has set.
    if (length > 16) return KVATM_ERR_PIN_LENGTH;
    if (length < 0) return KVATM_ERR_BAD_ARGUMENT;
    char working[18] = {};
    if (length) memcpy(working, pin, static_cast<size_t>(length));
    if (length % 2) working[length] = 'F';
    unsigned char* decoded = nullptr;
    int decodedLength = 0;
    int rc = KvXCrypt_HexDecode(working, static_cast<int>(strlen(working)), &decoded, &decodedLength);
    // Wiped before the decode result is looked at, so the error return is covered too.
    Kalmora::wipe(working, sizeof working);
    if (rc) return rc;
    // The caller's block is touched only after a successful decode. Callers rely on this: when
    // pinBlock fails they return without wiping their command, which holds no digits yet.
    memset(block, 0xFF, 8);
    memcpy(block, decoded, static_cast<size_t>(decodedLength) > 8 ? 8 : static_cast<size_t>(decodedLength));
    // The decoded digits are wiped before the block goes back to the allocator, which could hand
    // the same memory out again.
    Kalmora::wipe(decoded, static_cast<size_t>(decodedLength));
    KvCryptMemFree(decoded);
    return KVATM_OK;
}

// Writes the new PIN block into record 1 of EF 00C2.
int writePin(const char* newPin, int newLength) {
    // P1 01 is the record number, P2 04 says that P1 is a number, and 08 is the data length.
    // pinBlock fills the remaining eight of the thirteen bytes.
    uint8_t update[13] = {0x00, 0xD2, 0x01, 0x04, 0x08};
    if (int rc = pinBlock(newPin, newLength, update + 5)) return rc;
    static const uint8_t kSelectPinFile[] = {0x00, 0xA4, 0x02, 0x00, 0x02, 0x00, 0xC2};
    Answer answer;
    int rc = exchange(kSelectPinFile, sizeof kSelectPinFile, answer);
    // Without the PIN file selected the block would land in whatever file is current.
    if (rc == KVSC_OK) rc = SW12_TRAN(S.guiSW12);
    if (rc == KVSC_OK) {
        // The last argument keeps the command, which carries the new PIN, out of the log.
        rc = exchange(update, sizeof update, answer, true);
        if (rc == KVSC_OK) rc = SW12_TRAN(S.guiSW12);
    }
    // Reached after a refused selection as well, so the filled block is wiped whether or not it
    // was sent.
    Kalmora::wipe(update, sizeof update);
    return rc;
}

// A new block of length + 1 zero-filled bytes holding the data.
char* handOut(const void* data, size_t length) {
    // The extra zero byte ends the data as a C string. The block comes from the library's
    // allocator, so the receiver has to free it with KvCryptMemFree.
    auto* block = static_cast<char*>(KvCryptMemAlloc(length + 1));
    if (block && length) memcpy(block, data, length);
    return block;
}

int hexOut(const uint8_t* data, uint32_t length, char** text, int* textLength) {
    char* hex = nullptr;
    int hexLength = 0;
    // An empty answer is a success with an empty string, made here without calling the encoder, so
    // the caller gets a block to free in this case too.
    if (length == 0) {
        hex = handOut("", 0);
        if (!hex) return KVATM_ERR_MEMORY;
    } else if (int rc = KvXCrypt_HexEncode(data, static_cast<int>(length), &hex, &hexLength)) {
        return rc;
    }
    *text = hex;
    *textLength = hexLength;
    return KVATM_OK;
}

}  // namespace

extern "C" {

// Turns a card's word into a library code: 0x9000 gives KVATM_OK, 0x6700 KVATM_ERR_BAD_ARGUMENT,
// and a word without a row, such as 0x6A82, KVATM_ERR_GENERAL.
int SW12_TRAN(uint32_t sw) {
    return kalmoraCodeFor(kStatusWords, sw, static_cast<int>(KVATM_ERR_GENERAL));
}

int RTN_TRAN(long connectResult) {
    return kalmoraCodeFor(kConnectResults, connectResult, static_cast<int>(KVATM_ERR_CONNECT));
}

uint32_t GetSW12(void) {
    return S.guiSW12;
}

// The result covers the exchange alone. The card's own answer to the selection stays in the state,
// where GetSW12 reads it.
int KvWebATM_SelectAID(int unused) {
    Answer answer;
    int rc = exchange(kSelectAid, sizeof kSelectAid, answer);
    KVLOG_D("SelectAID End %d uiSW12 0x%X", rc, S.guiSW12);
    return rc ? KVATM_ERR_NOT_SELECTED : KVATM_OK;
}

int KvWebATM_ConnectCard(const char* reader, long exclusive, int unused) {
    S.gisAdvReader = false;
    if (!reader) return KVATM_ERR_GENERAL;
    // The record keeps the name in 256 characters: a longer one cannot be the reader's.
    if (strlen(reader) > 255) return KVATM_ERR_BAD_ARGUMENT;
    // The argument checks come before this, so a null or overlong name leaves the existing
    // connection alone. From here on the old connection is gone, even if the new one fails.
    releaseConnection();
    // Any non-zero value of exclusive is passed on as 1. The new connection is stored straight
    // into the state, where the selection that follows finds it.
    if (int rc = RTN_TRAN(KvSCScanCardInReader(reader, exclusive ? 1 : 0, &S.status))) return rc;
    if (int rc = KvWebATM_SelectAID(0)) return rc;
    KVLOG_D("Connect %s", reader);
    return KVATM_OK;
}

int KvWebATM_DisconnectCard(int unused) {
    releaseConnection();
    return KVATM_OK;
}

// Judges the state kept in the connection record and sends nothing to the card.
int KvWebATM_CheckStatus(int unused) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    // The upper half is pcsc-lite's event counter, not state.
    constexpr uint32_t kStateBits = 0xFFFF;
    const uint32_t state = S.status->cardState & kStateBits;
    // The cases match a state that is exactly one value. pcsc-lite reports a set of bits, so a
    // powered card may arrive as 0x0034 (present, powered, negotiable); it matches no case and is
    // decided by the bit tests below, here as ready.
    switch (state) {
        case SCARD_UNKNOWN:
        case SCARD_ABSENT:
        case SCARD_PRESENT:
        case SCARD_SWALLOWED:
        case SCARD_POWERED:
        case SCARD_NEGOTIABLE:
            return KVATM_ERR_NOT_READY;
        case SCARD_SPECIFIC:
            return KVATM_OK;
        default:
            break;
    }
    if (state & SCARD_PRESENT) return KVATM_OK;
    if (state & SCARD_ABSENT) return KVATM_ERR_NOT_READY;
    KVLOG_E("Unknow status code: %lu", static_cast<unsigned long>(state));
    return KVSC_ERR_NOT_CONNECTED;
}

_scinfo* KvWebATM_GetStatus(void) {
    return S.status;
}

// Takes ownership of the given record. Passing the current one back changes nothing, since
// releasing it first would leave a dead pointer in the state; passing null drops the connection.
_scinfo* KvWebATM_SetStatus(_scinfo* card) {
    if (card != S.status) releaseConnection();
    S.status = card;
    return card;
}

_scinfo getStatus(void) {
    _scinfo copy{};
    if (S.status) copy = *S.status;
    return copy;
}

// Walks a PC/SC multi-string, names each ended by a NUL and the list by an empty name, and stops
// at the first reader whose card accepts the selection. If none does, the result is that of the
// last reader tried, or SCARD_E_NO_READERS_AVAILABLE for a null or empty list. Scan errors are
// returned as they come, without RTN_TRAN.
int KvWebATM_SelectReaderWithCard(const char* readers, char* name, int size, int exclusive) {
    int rc = static_cast<int>(SCARD_E_NO_READERS_AVAILABLE);
    for (const char* reader = readers; reader && *reader; reader += strlen(reader) + 1) {
        // Lets go of the previous reader's card before the scan overwrites the pointer, which
        // would otherwise leak that connection.
        releaseConnection();
        rc = KvSCScanCardInReader(reader, exclusive, &S.status);
        if (rc) continue;
        Answer answer;
        rc = exchange(kSelectAid, sizeof kSelectAid, answer);
        if (rc) continue;
        if (S.guiSW12 == 0x9000) {
            KVLOG_D("Connect %s", reader);
            if (name && size > 0) {
                snprintf(name, static_cast<size_t>(size), "%s", reader);
            }
            return KVATM_OK;
        }
        // A card without the application: not a name to hand out.
        rc = SW12_TRAN(S.guiSW12);
    }
    return rc;
}

/* ---- PIN ---- */

int KvWebATM_CheckPassLen(int length, int unused) {
    // Both bounds are allowed: with the initial 6 and 16, lengths 6 and 16 pass, 5 and 17 do not.
    return length < S.gMinPassLen || length > S.gMaxPassLen ? KVATM_ERR_PIN_LENGTH : KVATM_OK;
}

// Null and empty text pass, because length is judged separately by KvWebATM_CheckPassLen.
int KvWebATM_CheckPassFormatWithNum(const char* text, int unused) {
    if (!text) return KVATM_OK;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return KVATM_ERR_PIN_FORMAT;
    return KVATM_OK;
}

int KvWebATM_SetPINRange(int minimum, int maximum) {
    S.gMinPassLen = minimum;
    S.gMaxPassLen = maximum;
    return maximum;
}

// Order matters: connection, arguments, length and digits are checked before the command is built,
// so a malformed PIN does not reach the card and cannot use up a try there.
int KvWebATM_VerifyPIN(const char* pin, int length, int flags) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    // Flag 0x1000 permits a call without a PIN; the length is then forced to 0, so nothing is read
    // through the null pointer.
    if (!pin && !(flags & 0x1000)) return KVATM_ERR_BAD_ARGUMENT;
    if (!pin) length = 0;
    if (length < 0) return KVATM_ERR_BAD_ARGUMENT;
    // With gisAdvReader set, the length range and the digit check are skipped; pinBlock's own
    // limit of 16 still applies.
    if (!S.gisAdvReader) {
        if (int rc = KvWebATM_CheckPassLen(length, 0)) return rc;
        // Only the given characters count: the text need not end there.
        const Kalmora::WipedString digits(pin, static_cast<size_t>(length));
        if (int rc = KvWebATM_CheckPassFormatWithNum(digits.c_str(), 0)) return rc;
    }
    uint8_t verify[13] = {0x00, 0x20, 0x00, 0x10, 0x08};
    if (int rc = pinBlock(pin, length, verify + 5)) return rc;
    Answer answer;
    int rc = exchange(verify, sizeof verify, answer, true);
    // Wiped straight after the exchange, before its result is examined, so failures are covered as
    // well.
    Kalmora::wipe(verify, sizeof verify);
    KVLOG_D("sendRawAPDU rtn = %d , uiSW12 = %X", rc, S.guiSW12);
    return rc ? rc : SW12_TRAN(S.guiSW12);
}

// Sends a four-byte command that carries no PIN. The given PIN is used only if the answer is
// 0x6E00 or 0x6608, when the ordinary KvWebATM_VerifyPIN takes over.
int KvWebATM_VerifyPIN_Adv(const char* pin, int length, int flags) {
    static const uint8_t kAdvVerify[] = {0x80, 0x20, 0x00, 0x10};
    Answer answer;
    int rc = exchange(kAdvVerify, sizeof kAdvVerify, answer);
    KVLOG_D("VerifyPIN_Adv %d uiSW12 0x%X", rc, S.guiSW12);
    if (rc == KVSC_OK && (S.guiSW12 == 0x6E00 || S.guiSW12 == 0x6608))
        rc = KvWebATM_VerifyPIN(pin, length, flags);
    // After the fallback the state holds the word of that second exchange, so this judges the
    // command that was sent last.
    return rc ? rc : SW12_TRAN(S.guiSW12);
}

// The old PIN is verified on the card before the new one is looked at, so an unsuitable new PIN is
// reported only after a successful verification. Neither text needs a terminating NUL, since the
// lengths count.
int KvWebATM_ChangePIN(const char* pin, int length, const char* newPin, int newLength, int flags) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    if (int rc = KvWebATM_VerifyPIN(pin, length, flags)) return rc;
    if (!newPin || newLength < 0) return KVATM_ERR_BAD_ARGUMENT;
    if (int rc = KvWebATM_CheckPassLen(newLength, 0)) return rc;
    const Kalmora::WipedString digits(newPin, static_cast<size_t>(newLength));
    if (int rc = KvWebATM_CheckPassFormatWithNum(digits.c_str(), 0)) return rc;
    return writePin(newPin, newLength);
}

// Writes the new PIN without presenting an old one. The length is taken from the text, which must
// therefore end in a NUL.
int KvWebATM_ResetPIN(const char* newPin) {
    if (!newPin) return KVATM_ERR_BAD_ARGUMENT;
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    const int length = static_cast<int>(strlen(newPin));
    if (int rc = KvWebATM_CheckPassLen(length, 0)) return rc;
    if (int rc = KvWebATM_CheckPassFormatWithNum(newPin, 0)) return rc;
    return writePin(newPin, length);
}

/* ---- Files, records, serial ---- */

int KvWebATM_SelectEF(const char* efid, int unused) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    if (!efid || strlen(efid) != 4) return KVATM_ERR_BAD_ARGUMENT;
    // Cleared before anything else can fail, so a record of another file is not split by the
    // three-field layout of 1080 in KvWebATM_ReadRecord.
    S.selectedEFID[0] = '\0';
    if (strcmp(efid, "1080") == 0) snprintf(S.selectedEFID, sizeof S.selectedEFID, "1080");
    unsigned char* raw = nullptr;
    int rawLength = 0;
    if (int rc = KvXCrypt_HexDecode(efid, 4, &raw, &rawLength)) return rc;
    // Owns the decoded bytes from here on, so the returns below need no explicit free.
    kvx_mem_ptr<unsigned char> id(raw);
    // The two identifier bytes follow the length 02: 1001 gives 00 A4 02 00 02 10 01.
    uint8_t select[7] = {0x00, 0xA4, 0x02, 0x00, 0x02, id.get()[0], id.get()[1]};
    Answer answer;
    int rc = exchange(select, sizeof select, answer);
    return rc ? rc : SW12_TRAN(S.guiSW12);
}

// Reads one record of the file selected before. The outputs are set only on success, and the block
// then belongs to the caller.
int KvWebATM_ReadRecord(int record, long flags, char** data, int* length) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    if (!data || !length) return KVATM_ERR_BAD_ARGUMENT;
    uint8_t read[5] = {0x00, 0xB2, static_cast<uint8_t>(record), 0x04, 0x00};
    Answer answer;
    if (int rc = exchange(read, sizeof read, answer)) return rc;
    if (S.guiSW12 != 0x9000) {
        int rc = kalmoraCodeFor(kReadRecordWords, S.guiSW12, static_cast<int>(KVATM_ERR_GENERAL));
        if (rc == KVATM_ERR_GENERAL) KVLOG_E("Unknown SW: 0x%04X", S.guiSW12);
        return rc;
    }
    const bool hex = flags & 0x1000000;
    const uint8_t* a = answer.bytes;
    const uint32_t n = answer.length;
    std::string out;
    if (strcmp(S.selectedEFID, "1080") == 0 && !(flags & 0x1)) {
        // Three fields: skip 2, L1 and field 1, L2 and field 2, skip 2, field 3 of 8 bytes.
        // The lengths come from the card: they must lie inside its answer.
        if (n < 4) return KVATM_ERR_GENERAL;
        // With L1 = 3 and L2 = 4, field 1 is at 3 to 5, L2 at 6, field 2 at 7 to 10 and field 3 at
        // 13 to 20, so the answer needs 14 + 3 + 4 = 21 bytes.
        const uint32_t l1 = a[2];
        // Proves that the second length byte lies inside the answer before it is read.
        if (3 + l1 >= n) return KVATM_ERR_GENERAL;
        const uint32_t l2 = a[3 + l1];
        // The limit of 118 on both lengths together keeps the joined result to 128 characters, or
        // 254 in hex: 126 bytes doubled plus two separators.
        if (l1 > 127 || l2 > 127 || 14 + l1 + l2 > n || l1 + l2 > 118) {
            KVLOG_E("record fields %u and %u do not fit an answer of %u bytes", l1, l2, n);
            return KVATM_ERR_GENERAL;
        }
        // In hex mode each byte becomes two upper-case digits, while the separators between the
        // fields stay plain bars.
        auto field = [&](uint32_t at, uint32_t len) {
            if (!hex) return std::string(reinterpret_cast<const char*>(a + at), len);
            std::string text;
            char pair[3];
            for (uint32_t i = 0; i < len; ++i) {
                snprintf(pair, sizeof pair, "%02X", a[at + i]);
                text += pair;
            }
            return text;
        };
        out = field(3, l1) + "|" + field(4 + l1, l2) + "|" + field(6 + l1 + l2, 8);
    } else {
        // Drops the first two bytes unless flag 0x10 asks for the whole answer. For an answer
        // shorter than two bytes the start is its end, so the unsigned n - from gives 0 instead of
        // wrapping.
        const uint32_t from = (flags & 0x10) ? 0 : (n < 2 ? n : 2);
        if (hex) {
            char* text = nullptr;
            int textLength = 0;
            if (int rc = hexOut(a + from, n - from, &text, &textLength)) return rc;
            *data = text;
            *length = textLength;
            return KVATM_OK;
        }
        const char* text = reinterpret_cast<const char*>(a + from);
        if (flags & 0x10)
            out.assign(text, n - from);
        else  // text up to the first NUL, within the data: the status word follows a full record
            out.assign(text, strnlen(text, n - from));
    }
    // With flag 0x10 the data may contain NULs, so the returned length counts, not strlen.
    char* block = handOut(out.data(), out.size());
    if (!block) return KVATM_ERR_MEMORY;
    *data = block;
    *length = static_cast<int>(out.size());
    return KVATM_OK;
}

// Reads up to 16 bytes from offset 0 of whatever file is current; it selects none itself, so the
// right file must be selected before the call.
int KvWebATM_GetSN(int unused, char** text, int* length) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    if (!text || !length) return KVATM_ERR_BAD_ARGUMENT;
    static const uint8_t kReadBinary[] = {0x00, 0xB0, 0x00, 0x00, 0x10};
    Answer answer;
    if (int rc = exchange(kReadBinary, sizeof kReadBinary, answer)) return rc;
    if (int rc = SW12_TRAN(S.guiSW12)) return rc;
    if (answer.length == 0) return KVATM_ERR_GENERAL;  // 9000 without a serial
    return hexOut(answer.bytes, answer.length, text, length);
}

int KvWebATM_GetAccount(int record, int unused, char** text, int* length) {
    if (record < 1 || record > 10) return KVATM_ERR_BAD_ARGUMENT;
    if (!text || !length) return KVATM_ERR_BAD_ARGUMENT;
    // Checks the connection on behalf of this method and also clears the 1080 mark, so a later
    // KvWebATM_ReadRecord uses the plain layout until 1080 is selected again.
    if (int rc = KvWebATM_SelectEF("1001", 0)) return rc;
    uint8_t read[5] = {0x00, 0xB2, static_cast<uint8_t>(record), 0x04, 0x00};
    Answer answer;
    if (int rc = exchange(read, sizeof read, answer)) return rc;
    if (int rc = SW12_TRAN(S.guiSW12)) return rc;
    // The whole answer is returned in hex, including the first two bytes that KvWebATM_ReadRecord
    // normally drops.
    return hexOut(answer.bytes, answer.length, text, length);
}

int KvWebATM_UpdateRecord(int record, const char* hex, int hexLength, int unused) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    unsigned char* raw = nullptr;
    int rawLength = 0;
    if (int rc = KvXCrypt_HexDecode(hex, hexLength, &raw, &rawLength)) return rc;
    kvx_mem_ptr<unsigned char> bytes(raw);
    // Must stay ahead of the copy: at most 251 hex characters remain, about 125 bytes, which fit
    // the 126 reserved behind the header.
    if (hexLength >= 252) return KVATM_ERR_BUFFER_TOO_SMALL;
    uint8_t update[5 + 126] = {0x00, 0xD2, static_cast<uint8_t>(record), 0x04,
                               static_cast<uint8_t>(rawLength)};
    memcpy(update + 5, bytes.get(), static_cast<size_t>(rawLength));
    Answer answer;
    // Sends the header and the real data only, not the whole array: A1B2 gives seven bytes, 00 D2,
    // the record, 04 02 A1 B2.
    int rc = exchange(update, 5 + static_cast<uint32_t>(rawLength), answer);
    KVLOG_D("uiSW12 = %X", S.guiSW12);
    return rc ? rc : SW12_TRAN(S.guiSW12);
}

int KvWebATM_GenRandom(int unused, char** text, int* length) {
    if (!text || !length) return KVATM_ERR_BAD_ARGUMENT;
    static const uint8_t kRandom[] = {0x00, 0x86, 0x00, 0x00, 0x08};
    Answer answer;
    if (int rc = exchange(kRandom, sizeof kRandom, answer)) return rc;
    if (int rc = SW12_TRAN(S.guiSW12)) return rc;
    return hexOut(answer.bytes, answer.length, text, length);
}

int KvWebATM_TermAuth(const char* keyId, const char* hex, long hexLength, int unused) {
    if (!S.status) return KVSC_ERR_NOT_CONNECTED;
    // Where long has 64 bits, a larger value would be cut by the conversion to int below.
    if (hexLength < 0 || hexLength > 0x7FFFFFFF) return KVATM_ERR_BAD_ARGUMENT;
    unsigned char* raw = nullptr;
    int rawLength = 0;
    if (int rc = KvXCrypt_HexDecode(hex, static_cast<int>(hexLength), &raw, &rawLength)) return rc;
    kvx_mem_ptr<unsigned char> bytes(raw);
    // The command has a fixed length of 08, so exactly 16 hex digits are needed.
    if (rawLength != 8) return KVATM_ERR_BAD_ARGUMENT;
    uint8_t reference = 0;
    // Only the first two characters of the key id choose the key reference, in upper case: C0
    // gives 08, C3 gives 18, C4 gives 20. Another or a null id is refused before anything is sent.
    if (keyId && strncmp(keyId, "C0", 2) == 0)
        reference = 0x08;
    else if (keyId && strncmp(keyId, "C3", 2) == 0)
        reference = 0x18;
    else if (keyId && strncmp(keyId, "C4", 2) == 0)
        reference = 0x20;
    else
        return KVATM_ERR_BAD_ARGUMENT;
    uint8_t authenticate[13] = {0x00, 0x82, 0x00, reference, 0x08};
    memcpy(authenticate + 5, bytes.get(), 8);
    Answer answer;
    int rc = exchange(authenticate, sizeof authenticate, answer);
    KVLOG_D("sendRawAPDU rtn = %d , uiSW12 = %X", rc, S.guiSW12);
    return rc ? rc : SW12_TRAN(S.guiSW12);
}

}  // extern "C"
