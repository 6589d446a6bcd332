// Component functions of the chip-ATM-card adapter. The main road is GenerateTAC: fields
// checked and composed, the user confirms and re-plugs the card, the same card must be back,
// the PIN is verified, and the card computes the TAC to which the MAC is added. PINs and
// nonces are never logged; PIN copies are wiped.
#include "WebATMComponents.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AdapterHelpers.h"
#include "KvBlobWrapper.h"
#include "KvCryptOwners.h"
#include "KvXWebATMCard.h"
#include "KvXWebATMDialogs.h"
#include "KvXWebATMTables.h"
#include "Secret.h"
#include "Tool.h"
#include "ToolText.h"
#include "kvlog.h"

extern "C" {
// Carries out the card work behind the JSON functions and keeps what one call must leave for the
// next. ConnectCard remembers the reader name that GenerateTAC needs to reconnect. VerifyPIN and
// DetectAdvReader set the advanced-reader flag, which decides in later calls whether the PIN is
// asked for on the screen. GenerateTAC passes the state's buffers to the card layer, and GetTSAC,
// GetTSN and GetTMAC return them afterwards. Many functions also leave their code in rtn, so
// GetErrorCode has to be called before another of them replaces it.
int32_t rtn = KVATM_ERR_GENERAL;
}

WebATMComponentState& webATMComponents() {
    // A static inside the function is constructed at first use, so the reference C below can be
    // bound during start-up whichever source file is initialised first.
    static WebATMComponentState state;
    return state;
}

namespace {

WebATMComponentState& C = webATMComponents();

constexpr int kPinWindowFlags = 0x1080004;
constexpr int kConfirmSeconds = 120;
constexpr size_t kReaderListLimit = 149;

// A PIN the adapter holds for one call (from a dialog): wiped and freed when it goes.
struct Secret {
    char* text = nullptr;
    ~Secret() { Kalmora::wipedText(text); }
};

// Frees the crypto library's blocks of one GenerateTAC call.
struct Blocks {
    // Eight slots are the upper bound for the field count that GenerateTAC passes to SplitStr. A
    // transaction kind with more fields needs a larger array and a matching loop in the
    // destructor.
    char* values[8] = {};
    char* account = nullptr;
    char* compose = nullptr;
    char* confirmHex = nullptr;
    char* serial1 = nullptr;
    char* serial2 = nullptr;
    // Running in the destructor covers the many early returns of GenerateTAC, so a new return
    // there needs no clean-up of its own.
    ~Blocks() {
        KvCryptMemFree(serial1);
        KvCryptMemFree(serial2);
        KvCryptMemFree(compose);
        KvCryptMemFree(account);
        KvCryptMemFree(confirmHex);
        for (int i = 0; i < 8; ++i) {
            KVLOG_D("pArray[%d] = %s", i, values[i] ? values[i] : "(null)");
            KvCryptMemFree(values[i]);
        }
    }
};

}  // namespace

namespace WebATM {

const char* const kVersion = "1.0.23.0528";

int Kv_SendString(const char* text) {
    return rtn = KvBHODlg(text);
}

int SetLanguage(const char* word) {
    // The leading :: reaches the global two-argument function; without it the name would resolve
    // to this one-argument function and not compile. The code is returned without being stored in
    // rtn.
    return ::SetLanguage(word, 0);
}

const char* GetVersion() {
    // Asking for the version resets the stored code, so an earlier failure can no longer be read
    // with GetErrorCode.
    rtn = KVATM_OK;
    return kVersion;
}

char* GetReaderList() {
    rtn = KVATM_ERR_GENERAL;
    char* list = nullptr;
    uint32_t length = 0;
    rtn = KvSCListReaders(nullptr, &list, &length);
    if (rtn) return nullptr;
    if (!list || length == 0) {
        KVLOG_D("ReaderNameList = (none)");
        KvSCMemFree(list);
        return nullptr;
    }
    std::string text;
    // The list holds names that each end in a zero byte, with an empty name as the end mark. Two
    // names A and B, stored as A, 0, B, 0, 0, become "A;B;".
    for (const char* name = list; *name; name += strlen(name) + 1) text += std::string(name) + ";";
    // A list that holds nothing but its end mark is answered as a lone separator, unlike a missing
    // list, which gives null above.
    if (text.empty()) text = ";";
    KvSCMemFree(list);
    // Pages were given at most 149 characters: a longer list is refused, not cut.
    if (text.size() > kReaderListLimit) {
        rtn = KVATM_ERR_BAD_ARGUMENT;
        return nullptr;
    }
    KVLOG_D("ReaderNameList = %s", text.c_str());
    return newMem(text.c_str());
}

int GetCardStatus() {
    return rtn = KvWebATM_CheckStatus(0);
}

int ConnectCard(const char* reader) {
    // The name is kept before the connection is tried, so it stays even if connecting fails. A
    // null reader leaves the former name in place, and a name longer than 255 characters is cut to
    // fit.
    if (reader) snprintf(C.gsReaderName, sizeof C.gsReaderName, "%s", reader);
    return rtn = KvWebATM_ConnectCard(reader, 1, 0);
}

int DisconnectCard() {
    return rtn = KvWebATM_DisconnectCard(0);
}

int VerifyPIN(const char* reader, const char* advList, const char* pin, int flags, int replugSeconds) {
    rtn = KVATM_ERR_GENERAL;
    // The flag is worked out afresh here and outlives the call: DoVerifyPIN and GetTAC read it
    // later.
    C.isAdvReader = false;
    if (advList && reader) {
        std::string list = advList;
        size_t at = 0;
        while (!C.isAdvReader && at < list.size()) {
            size_t end = list.find(';', at);
            std::string item = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // An item matches when it occurs anywhere in the reader name, with case respected.
            // Empty items, as in "A;;B", must be skipped because strstr finds an empty string in
            // every name.
            if (!item.empty() && strstr(reader, item.c_str())) C.isAdvReader = true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
    }
    if (C.isAdvReader && !isEmpty(pin)) {
        if (int rc = KvwxShowTipDlg(60)) return rtn = rc;
    }
    // Declared outside the if block because pin may point into it until the card call below has
    // finished.
    Secret typed;
    if (!C.isAdvReader && isEmpty(pin)) {
        if (int rc = UI_PasswdDlg(kPinWindowFlags, 0, &typed.text)) return rtn = rc;
        pin = typed.text;
    }
    // On an advanced reader an absent PIN is passed on with length 0 instead of opening the
    // password window.
    return rtn = KvWebATM_VerifyPIN(pin, pin ? static_cast<int>(strlen(pin)) : 0, 0);
}

int ChangePIN(const char* pin, const char* newPin) {
    rtn = KVATM_ERR_GENERAL;
    Secret current, next;
    // If either PIN is missing, both are taken from the dialog, and the one the page did send is
    // not used.
    if (isEmpty(pin) || isEmpty(newPin)) {
        if (int rc = UI_CHPasswdDlg(1, &current.text, &next.text)) return rtn = rc;
        pin = current.text;
        newPin = next.text;
    }
    return rtn = KvWebATM_ChangePIN(pin, static_cast<int>(strlen(pin)), newPin,
                                    static_cast<int>(strlen(newPin)), 0);
}

int GetErrorCode() {
    return rtn;
}

char* GetSN() {
    char* text = nullptr;
    int length = 0;
    rtn = KvWebATM_GetSN(0, &text, &length);
    // The serial belongs to the crypto library's allocator, so it is copied into the daemon's kind
    // of string before the original is freed.
    char* answer = rtn == KVATM_OK ? newMem(text) : nullptr;
    KvCryptMemFree(text);
    return answer;
}

int SelectEF(const char* efid) {
    if (isEmpty(efid)) return rtn = KVATM_ERR_BAD_ARGUMENT;
    return rtn = KvWebATM_SelectEF(efid, static_cast<int>(strlen(efid)));
}

char* ReadRecord(int index, int flags) {
    char* data = nullptr;
    int length = 0;
    rtn = KvWebATM_ReadRecord(index, flags, &data, &length);
    char* answer = nullptr;
    if (rtn == KVATM_OK) {
        // One byte more than the record is requested, so a record of length 0 still gets a block
        // and is not mistaken for a failed allocation.
        answer = newMemSize(static_cast<unsigned long>(length) + 1);
        if (answer && length) memcpy(answer, data, static_cast<size_t>(length));
        if (!answer) rtn = KVATM_ERR_MEMORY;
    }
    KvCryptMemFree(data);
    return answer;
}

int DoVerifyPIN(const char* pin) {
    rtn = KVATM_ERR_GENERAL;
    if (C.isAdvReader) {
        // The advanced reader takes the PIN on its own pad; the tip only tells the user.
        rtn = KvwxShowTipDlg(60);
        return KVATM_OK;
    }
    Secret typed;
    if (isEmpty(pin)) {
        if (int rc = UI_PasswdDlg(kPinWindowFlags, 0, &typed.text)) return rtn = rc;
        pin = typed.text;
    }
    const size_t length = strlen(pin);
    // Lengths 6 and 12 are accepted; 5 or 13 is turned away here, before the card is asked to
    // verify anything.
    if (length < 6 || length > 12) return rtn = KVATM_ERR_PIN_LENGTH_DIALOG;
    return rtn = KvWebATM_VerifyPIN(pin, static_cast<int>(length), 0);
}

char* GetTAC(const char* data, const char* nonce, int flags) {
    int dataLength = data ? static_cast<int>(strlen(data)) : 0;
    if (!C.isAdvReader) {
        Secret typed;
        int rc = UI_PasswdDlg(kPinWindowFlags, 0, &typed.text);
        if (rc == KVATM_OK) rc = KvWebATM_VerifyPIN(typed.text, static_cast<int>(strlen(typed.text)), 0);
        if (rc) {
            rtn = rc;
            return nullptr;
        }
    }
    kvx_mem_ptr<unsigned char> decoded;
    const unsigned char* request = reinterpret_cast<const unsigned char*>(data);
    // With this bit set, data is hex text and is decoded first. The limit of 500 characters
    // corresponds to 250 bytes.
    if (flags & 0x1000000) {
        if (dataLength > 500) {
            rtn = KVATM_ERR_BUFFER_TOO_SMALL;
            return nullptr;
        }
        unsigned char* bytes = nullptr;
        int n = 0;
        if (int rc = KvXCrypt_HexDecode(data, dataLength, &bytes, &n)) {
            rtn = rc;
            return nullptr;
        }
        // The smart pointer takes over the decoded block and keeps it alive while request points
        // into it, up to the end of the function.
        decoded.reset(bytes);
        request = bytes;
        dataLength = n;
    }
    unsigned char* nonceBytes = nullptr;
    unsigned long nonceLength = 0;
    int rc = Base64Decode(nonce, nonce ? strlen(nonce) : 0, &nonceBytes, &nonceLength);
    // A decode that reports success but yields no bytes is treated as a bad argument, so the TAC
    // call below gets a nonce buffer.
    if (rc == KVATM_OK && !nonceBytes) rc = KVATM_ERR_BAD_ARGUMENT;
    if (rc) {
        free(nonceBytes);
        rtn = rc;
        return nullptr;
    }
    char* answer = nullptr;
    int answerLength = 0;
    rtn = KvWebATM_GetTACEx(request, dataLength, 0, &answer, &answerLength, C.TMAC, nonceBytes,
                            static_cast<int>(nonceLength));
    // The two buffers come from different allocators: the nonce goes back with free, the answer
    // with KvCryptMemFree.
    free(nonceBytes);
    char* out = answer ? newMem(answer) : nullptr;
    KvCryptMemFree(answer);
    return out;
}

int GenerateTAC(const char* pin, int pcode, const char* fields, const char* confirm, const char* nonce,
                int flags) {
    if (isEmpty(fields)) return KVATM_ERR_BAD_ARGUMENT;
    if (isEmpty(nonce)) return KVATM_ERR_BAD_ARGUMENT;
    KvBlobWrapper nonceBytes;
    if (int rc = KvXCrypt_Decode(nonce, strlen(nonce), nonceBytes.get(), nullptr)) return rc;
    KVLOG_D("cstrGenTAC = %s,cstrGenTACLen = %d, cstrUserConirmData = %s, cstrUserConirmDataLen = %d", fields,
            static_cast<int>(strlen(fields)), confirm ? confirm : "",
            confirm ? static_cast<int>(strlen(confirm)) : 0);
    if (int rc = KvWebATM_CheckStatus(0)) return rc;
    const int count = KvWebATM::fieldCount(pcode);
    Blocks b;
    if (int rc = SplitStr(fields, b.values, count, ";", ":", 0)) return rc;
    if (!isEmpty(confirm)) {
        if (int rc = ParseUserConirmData(confirm, "", &b.confirmHex, 0)) return rc;
    }
    // A pcode for which the table gives no fields ends here, before Check_TAC reads the values.
    if (count == 0) return KVATM_ERR_BAD_ARGUMENT;
    if (int rc = Check_TAC(b.values, pcode, 0, &b.account)) return rc;
    int composeLength = 0;
    if (int rc = CombineComposeData(pcode, b.values, b.account, 0, &b.compose, &composeLength)) return rc;
    KVLOG_D("composeData len(%d) %s", composeLength, b.compose);
    int length1 = 0, length2 = 0;
    // The serial is read before the user is asked to confirm, so that it can be compared with the
    // card present afterwards.
    if (int rc = KvWebATM_GetSN(0, &b.serial1, &length1)) return rc;
    KVLOG_D("Card SN1 = %s, Len = %d ", b.serial1, length1);
    if (C.isAdvReader) {
        if (int rc = UI_GenerateTACDlg(kConfirmSeconds, nullptr, nullptr, 0x1000002)) return rc;
    } else if (b.confirmHex) {
        if (int rc = UI_GenerateTACDlg(kConfirmSeconds, b.confirmHex, nullptr, 0x1000001)) return rc;
        // Re-plugging the card ends the old connection, so the card is connected again under the
        // name ConnectCard stored. Without confirmation text a plain reader skips both the dialog
        // and this step.
        int rc = KvWebATM_ConnectCard(C.gsReaderName, 1, 0);
        KVLOG_D("rtn = %d", rc);
        if (rc) return rc;
    }
    if (int rc = KvWebATM_GetSN(0, &b.serial2, &length2)) return rc;
    KVLOG_D("Card SN2 = %s, Len = %d ", b.serial2, length2);
    // Lengths are compared first, so memcmp runs only when both serials have length1 bytes. The
    // check must stay ahead of DoVerifyPIN, or the PIN would go to a card swapped in during
    // confirmation.
    if (length1 != length2 || memcmp(b.serial1, b.serial2, static_cast<size_t>(length1)) != 0)
        return KVATM_ERR_NOT_SELECTED;
    int rc = DoVerifyPIN(pin);
    KVLOG_D("DoVerifyPIN rtn = %d", rc);
    if (rc) return rc;
    rc = KvWebATM_DoGetTAC(reinterpret_cast<const unsigned char*>(b.compose), composeLength, 0, C.SN, C.TSAC,
                           C.TMAC, nonceBytes.c_str(), static_cast<int>(nonceBytes.length()));
    KVLOG_D("KvWebATM_DoInquiryTAC rtn = %d", rc);
    return rc;
}

const char* GetTSAC() {
    return C.TSAC;
}

const char* GetTSN() {
    return C.SN;
}

const char* GetTMAC() {
    return C.TMAC;
}

int DetectAdvReader(const char* reader, const char* encryptedList, int flags, int replugSeconds) {
    // Missing arguments return before the flag is touched, so the result of an earlier detection
    // remains.
    if (isEmpty(reader) || isEmpty(encryptedList)) return rtn = KVATM_ERR_BAD_ARGUMENT;
    C.isAdvReader = false;
    int code = KVATM_ERR_GENERAL;
    C.isAdvReader =
        KvWebATM_CheckAdvReader(reader, encryptedList, KvWebATM::setting("KALMORA_ATM_ADV_CLASS_ID"),
                                KvWebATM::setting("KALMORA_ATM_ADV_CLASS_NAME"), flags | 0x80000,
                                replugSeconds, &code) != 0;
    // The caller receives the check's code; whether the reader is an advanced one is kept in the
    // flag alone.
    return rtn = code;
}

}  // namespace WebATM
