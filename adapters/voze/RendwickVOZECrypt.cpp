// Component functions of the government-PKI card adapter: card detection, PIN, readers and
// slot, one-shot and split signing, certificate fields and the re-plug and captcha check.
#include "RendwickVOZECrypt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AdapterHelpers.h"
#include "KvBlobWrapper.h"
#include "KvCryptString.h"
#include "KvSCUtil.h"
#include "KvXGPKICrypt.h"
#include "PageInput.h"
#include "Secret.h"
#include "ServerKey.h"
#include "Tool.h"
#include "ToolText.h"
#include "VozeDialogs.h"
#include "VozePin.h"

namespace {

constexpr const char* kVersion = "1.3.25.1020";
constexpr int kBase64Data = 0x2;
// Bit for the one-shot functions, while split updates use 0x1000 instead; both kinds of call also
// accept 0x2. The bits can't be swapped, since KvVOZE_SignInit reads 0x1000 as a request to skip
// the login.
constexpr int kBase64OneShot = 0x2000;
constexpr int kBase64Update = 0x1000;
constexpr int kCaptcha = 0x8000;
// Two bits tested together: either one asks for the re-plug window.
constexpr int kReplugBits = 0x30000;
// Overrides the re-plug bits, so 0x8010000 shows no re-plug window.
constexpr int kNoReplug = 0x8000000;
constexpr int kReplugSeconds = 60;
constexpr size_t kMaxSerialBytes = 49;
constexpr size_t kTimeBuffer = 32;

// A text answer the daemon frees: a copy of what the callee made, which is then freed.
char* answerOf(int code, char* text) {
    // Takes over text: the caller must not use or free it afterwards. It is released on failure
    // too, which covers a signature that was made before a later step failed.
    rtn = code;
    char* answer = code == 0 && text != nullptr ? newMem(text) : nullptr;
    KvCryptMemFree(text);
    return answer;
}

// The page's certificate field readers: null or empty certificate text gives 5005.
char* fieldText(const char* cert, int flags, int (*reader)(const char*, int, char**)) {
    // rtn is shared by the component functions, so a general error is stored first and replaced
    // once the real result is known.
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(cert)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    char* text = nullptr;
    const int rc = reader(cert, flags, &text);
    return answerOf(rc, text);
}

char* timeText(const char* cert, int flags, int (*reader)(const char*, int, char*)) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(cert)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    // The time readers write into the caller's buffer instead of allocating, hence a separate
    // helper from fieldText with nothing to free.
    char time[kTimeBuffer] = {};
    rtn = reader(cert, flags, time);
    return rtn == 0 ? newMem(time) : nullptr;
}

}  // namespace

extern "C" {

const char* GetVersion(void) {
    // This overwrites the previous call's result, so get_lastError has to be asked first if that
    // result is still wanted.
    rtn = 0;
    return kVersion;
}

int get_lastError(void) {
    return rtn;
}

int VOZE_DetectCard(int flags) {
    rtn = KVX_ERR_GENERAL;
    int32_t type = -1;
    // The detected type is dropped; the page learns only the result code.
    return rtn = KvVOZE_DetectCard(flags, &type);
}

int VOZE_VerifyPIN(const char* pin, int flags) {
    rtn = KVX_ERR_GENERAL;
    Kalmora::WipedString typed;
    // A nonzero result, for instance when no PIN could be obtained, ends the call before the card
    // is opened.
    if (int rc = Voze::pinFor(pin, typed)) return rtn = rc;
    return rtn = KvVOZE_VerifyPIN(typed.c_str(), flags, 0, &VerifyPinErrCounter);
}

char* GetReaderList(void) {
    rtn = KVX_ERR_GENERAL;
    char* list = nullptr;
    uint32_t length = 0;
    rtn = KvSCListReaders(nullptr, &list, &length);
    char* answer = nullptr;
    if (rtn == 0 && list != nullptr && length > 0) {
        // The names arrive separated by NULs, which would end a C string after the first reader.
        // The bytes "A\0B\0\0" become "A;B;;". The copy is made by length because the replaced
        // text has no NUL left to stop at.
        for (uint32_t i = 0; i < length; ++i)
            if (list[i] == '\0') list[i] = ';';
        answer = copyStr(list, length);
    }
    KvSCMemFree(list);
    return answer;
}

// Finds the slot whose description contains readerName and remembers its position for later card
// use. It opens the module just to list slots, without a session or a login.
int P11SetSlotByReaderName(const char* readerName) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(readerName)) return rtn = KVX_ERR_BAD_ARGUMENT;
    // Only a bare name is taken here; the token layer loads it from the program's own folder.
    if (CheckAbsolutePath(GovCardName) != 0) return rtn = KVX_ERR_BAD_ARGUMENT;
    KvXP11Context context = {};
    rtn = static_cast<int>(KvXP11_Init(&context, GovCardName));
    CK_SLOT_INFO* slots = nullptr;
    if (rtn == 0) rtn = static_cast<int>(KvXP11_GetSlotInfo(&context, &slots));
    if (rtn == 0) {
        // Assumes no match until the loop finds one, so an empty slot list gives this code as
        // well.
        rtn = KVVOZE_NO_SLOT;
        for (CK_ULONG i = 0; i < context.slotCount; ++i) {
            // PKCS#11 pads the description with blanks and does not end it with a NUL, so the
            // field's size must bound the read.
            std::string description(reinterpret_cast<const char*>(slots[i].slotDescription),
                                    strnlen(reinterpret_cast<const char*>(slots[i].slotDescription),
                                            sizeof slots[i].slotDescription));
            // A case-sensitive partial match where the first hit wins: with "X Reader 0" and "X
            // Reader 1", the name "X Reader" selects the former.
            if (description.find(readerName) != std::string::npos) {
                setReaderSlot(static_cast<uint32_t>(i));
                rtn = 0;
                break;
            }
        }
    }
    // Runs on the failure paths too; slots is still null there unless the listing filled it.
    std::free(slots);
    KvXP11_Final(&context);
    return rtn;
}

char* VOZE_SignData(const char* pin, const char* data, const char*, int flags, int hashFlag) {
    rtn = KVX_ERR_GENERAL;
    Kalmora::WipedString typed;
    if (int rc = Voze::pinFor(pin, typed)) return vozeFinish(rc);
    Kalmora::WipedBytes bytes;
    // Null data leaves bytes empty, and KvVOZE_Sign then answers the bad-argument code; by that
    // time the PIN has already been asked for.
    if (data != nullptr) {
        if (int rc = Kalmora::pageBytes(data, (flags & (kBase64Data | kBase64OneShot)) != 0, bytes))
            return vozeFinish(rc);
    }
    // The kept certificate is dropped before signing, so that after a failure it can't be taken
    // for the signer of this call. On success KvVOZE_Sign stores the new one.
    KvXCryptFreeBlob(&cachedCertBlob);
    char* signature = nullptr;
    rtn = KvVOZE_Sign(bytes.data(), bytes.size(), typed.c_str(), flags, hashFlag, 0, &cachedCertBlob,
                      &signature);
    return answerOf(rtn, signature);
}

char* VOZE_PureSign(const char* pin, const char* data, const char*, int flags, int hashFlag) {
    rtn = KVX_ERR_GENERAL;
    // Unlike VOZE_SignData, missing data is refused before the PIN is asked for.
    if (isEmpty(data)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    Kalmora::WipedString typed;
    if (int rc = Voze::pinFor(pin, typed)) return vozeFinish(rc);
    KvXCryptFreeBlob(&cachedCertBlob);
    Kalmora::WipedBytes bytes;
    if (int rc = Kalmora::pageBytes(data, (flags & (kBase64Data | kBase64OneShot)) != 0, bytes))
        return vozeFinish(rc);
    char* signature = nullptr;
    rtn = KvVOZE_PureSign(bytes.data(), bytes.size(), typed.c_str(), flags, hashFlag, 0, &cachedCertBlob,
                          &signature);
    return answerOf(rtn, signature);
}

char* VOZE_EnumCerts(int flags) {
    rtn = KVX_ERR_GENERAL;
    KvXCryptBlob* list = nullptr;
    int32_t count = 0;
    rtn = KvVOZE_ListCerts(flags, &list, &count);
    char* answer = nullptr;
    if (rtn == 0) {
        std::string text;
        // A separator follows each certificate, the last included: two give "A;B;" and none gives
        // an empty text, which differs from the null of a failure.
        for (int32_t i = 0; i < count; ++i) {
            text.append(reinterpret_cast<const char*>(list[i].data), list[i].length);
            text += ";";
        }
        answer = newMem(text.c_str());
    }
    // The blobs' contents and the array come from different allocators, so they are released in
    // two steps, contents first.
    for (int32_t i = 0; list != nullptr && i < count; ++i) KvXCryptFreeBlob(&list[i]);
    std::free(list);
    return answer;
}

char* CAPICertGetSubject(const char* cert, int flags) {
    return fieldText(cert, flags, KvCrypt_CertGetSubject);
}

char* CAPICertGetIssuer(const char* cert, int flags) {
    return fieldText(cert, flags, KvCrypt_CertGetIssuer);
}

char* CAPICertGetNotBefore(const char* cert, int flags) {
    return timeText(cert, flags, KvCrypt_CertGetNotBefore);
}

char* CAPICertGetNotAfter(const char* cert, int flags) {
    return timeText(cert, flags, KvCrypt_CertGetNotAfter);
}

char* CAPICertGetSerialNumber(const char* cert, int flags) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(cert)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    char* hex = nullptr;
    rtn = Kalmora::certSerialHex(cert, flags, kMaxSerialBytes, &hex);
    return hex;
}

char* VOZE_GetTailOfCitizenID(const char* cert, int flags) {
    return fieldText(cert, flags, KvVOZE_GetTailOfCitizenID);
}

int VOZE_GetCertType(const char* cert, int flags) {
    rtn = KVX_ERR_GENERAL;
    int32_t type = -1;
    if (isEmpty(cert)) {
        rtn = KVX_ERR_BAD_ARGUMENT;
        // The return value is the type, not an error code; the reason for a -1 is in rtn.
        return -1;
    }
    rtn = KvVOZE_GetCertType(cert, flags, &type);
    return type;
}

char* VOZE_GetCertTypeOID(const char* cert, int flags) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(cert)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    // The library's text is answered as it is: its heap is the daemon's.
    char* text = nullptr;
    rtn = KvVOZE_GetCertTypeOID(cert, flags, &text);
    return rtn == 0 ? text : nullptr;
}

char* VOZE_GetOrganizationID(const char* cert, int flags) {
    return fieldText(cert, flags, KvVOZE_GetOrganizationID);
}

char* VOZE_GetCardHolderRank(const char* cert, int flags) {
    return fieldText(cert, flags, KvVOZE_GetCardRank);
}

char* VOZE_GetEntityOID(const char* cert, int flags) {
    return fieldText(cert, flags, KvVOZE_GetEntityOID);
}

// Answers 0 without a window when the reader is on the encrypted list. Otherwise the captcha comes
// first and the re-plug window second: flags 0x18000 ask for both, and a failed captcha ends the
// call before the second.
int DetectReplug(const char*, const char* reader, const char* advReaderList, int flags, int) {
    rtn = KVX_ERR_GENERAL;
    bool advanced = false;
    if (!isEmpty(advReaderList)) {
        KvBlobWrapper cipher;
        // The list arrives as encoded cipher text, so it is decoded and then decrypted; failure of
        // either step ends the check rather than treating the reader as an ordinary one.
        rtn = KvXCrypt_Decode(advReaderList, std::strlen(advReaderList), cipher.get(), nullptr);
        if (rtn != 0) return rtn;
        char* plain = nullptr;
        rtn = DecryptMessage(kvServerKeyGuid(), kvServerKeyWord(), cipher.c_str(), cipher.length(), &plain);
        if (rtn != 0) return rtn;
        const std::string list = plain;
        KvCryptMemFree(plain);
        // "AB;;CD" is read at positions 0, 3 and 4, and the loop ends when at reaches 7. The end
        // of the text counts as a separator, so the last fragment needs no ';' after it.
        for (size_t at = 0; !advanced && at <= list.size();) {
            size_t end = list.find(';', at);
            if (end == std::string::npos) end = list.size();
            const std::string fragment = list.substr(at, end - at);
            // A fragment has to occur within the reader's name, not the other way round. Empty
            // fragments are skipped because strstr finds an empty text in any name, which would
            // let every reader through.
            if (!fragment.empty() && reader != nullptr && std::strstr(reader, fragment.c_str()) != nullptr)
                advanced = true;
            at = end + 1;
        }
    }
    if (advanced) return rtn = 0;
    if ((flags & kCaptcha) != 0) {
        int rc = KvCaptchaDlg(0);
        if (rc != 0) return rtn = rc;
        rtn = 0;
    }
    if ((flags & kNoReplug) == 0 && (flags & kReplugBits) != 0) rtn = KvwxReplugDlg(flags, kReplugSeconds);
    return rtn;
}

int VOZE_SignDataInit(const char* pin, int flags) {
    rtn = KVX_ERR_GENERAL;
    Kalmora::WipedString typed;
    // The PIN is obtained before the open context is touched, so a failure here leaves an earlier
    // split signature usable.
    if (int rc = Voze::pinFor(pin, typed)) return rtn = rc;
    // A second init without a final gives back the open token use first.
    KvXGPKI_Final(&vozeCtx, 0);
    // If this fails, vozeCtx may still hold an open token until VOZE_SignDataFinal, the next init
    // or vozeReleaseKept gives it back.
    return rtn = KvVOZE_SignInit(&vozeCtx, typed.c_str(), flags, 0);
}

char* VOZE_SignDataUpdate(const char* data, const char*, int flags, int hashFlag) {
    rtn = KVX_ERR_GENERAL;
    if (isEmpty(data)) return vozeFinish(KVX_ERR_BAD_ARGUMENT);
    Kalmora::WipedBytes bytes;
    if (int rc = Kalmora::pageBytes(data, (flags & (kBase64Data | kBase64Update)) != 0, bytes))
        return vozeFinish(rc);
    char* signature = nullptr;
    // Uses the session and login that VOZE_SignDataInit left in vozeCtx, which is why no PIN is
    // passed. Without that init the result is KVGPKI_NO_SESSION.
    rtn = KvVOZE_SignUpdate(&vozeCtx, bytes.data(), bytes.size(), flags, hashFlag, &signature);
    // Handed over without the copy that answerOf makes, so the text must not be freed here on
    // success.
    if (rtn == 0) return signature;
    KvCryptMemFree(signature);
    return nullptr;
}

int VOZE_SignDataFinal(int flags) {
    rtn = KVX_ERR_GENERAL;
    return rtn = KvVOZE_SignFinal(&vozeCtx, flags);
}

char* get_string(const char* text) {
    if (text == nullptr) return nullptr;
    std::string out;
    // Removes white space anywhere in the text, not just at the ends: "MII A\r\nB" becomes
    // "MIIAB". The cast is needed because isspace is undefined for negative char values, which
    // bytes above 0x7F can be.
    for (const char* c = text; *c != '\0'; ++c)
        if (!std::isspace(static_cast<unsigned char>(*c))) out += *c;
    return newMem(out.c_str());
}

}  // extern "C"
