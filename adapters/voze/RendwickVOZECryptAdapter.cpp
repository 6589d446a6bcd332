// The government-PKI card adapter's table of 36 JSON functions on the shared framework: each
// reads its keys in table order, passes the checks and calls one component function.
#include "Adapter.h"
#include "BankDomain.h"
#include "JsonFunction.h"
#include "KvXGPKICrypt.h"
#include "RendwickVOZECrypt.h"
#include "VozeDialogs.h"

namespace {

using Kalmora::JsonFunction;
using Checks = Kalmora::JsonFunction::Checks;

// A component's result code as decimal text.
char* code(int result) {
    // The int overload of newMem makes the text, so a numeric result leaves in the same char* form
    // as a text answer: 0 becomes "0", not an empty or null answer.
    return newMem(result);
}

// The one function here built with kNoOrigin. It also stands outside the table, as a field of its
// own in kalmoraAdapterInfo, so a change of its signature touches both places.
char* ComponentAPI_GetVersion(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetVersion", Checks::kNoOrigin);
    return f.run("GetVersion", [] { return newMem(GetVersion()); });
}

// Reads nothing from the map, hence kNoKeys. The call also stores the expected response in the
// component, so it has to come before ComponentAPI_VerifyServerResponse.
char* ComponentAPI_GetServerAuth(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetServerAuth", Checks::kNoKeys);
    return f.run("GetServerAuth", [] { return GetServerAuth(); });
}

// Second half of the handshake that GetServerAuth starts. A match answers "0" and sets bInitial in
// the component; otherwise the answer is KVVOZE_BAD_RESPONSE as decimal text.
char* ComponentAPI_VerifyServerResponse(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VerifyServerResponse");
    const char* cstrResponse = f.text("cstrResponse");
    // The lambda captures the locals by reference, here and in the other keyed functions, so run
    // has to call it before this function returns and must not store it for later.
    return f.run("VerifyServerResponse", [&] { return code(VerifyServerResponse(cstrResponse)); });
}

char* ComponentAPI_GetReaderList(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetReaderList", Checks::kNoKeys);
    // The component's text is handed on as it is, without the newMem that GetVersion and GetTMAC
    // need, because the component function already returns a char*.
    return f.run("GetReaderList", [] { return GetReaderList(); });
}

char* ComponentAPI_P11SetSlotByReaderName(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_P11SetSlotByReaderName");
    const char* cstrReaderName = f.text("cstrReaderName");
    // The component reports an int, so code() turns it into text; leaving code() out would not
    // compile, as run's other lambdas return char* too.
    return f.run("P11SetSlotByReaderName", [&] { return code(P11SetSlotByReaderName(cstrReaderName)); });
}

char* ComponentAPI_get_lastError(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_get_lastError", Checks::kNoKeys);
    return f.run("get_lastError", [] { return code(get_lastError()); });
}

// Three texts are read first and two numbers after them. The reads follow the table's key order,
// so a new key belongs at its place in that order and not simply at the end.
char* ComponentAPI_DetectReplug(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_DetectReplug");
    const char* cstrProvider = f.text("cstrProvider");
    const char* cstrReader = f.text("cstrReader");
    const char* cstrAdvReaderList = f.text("cstrAdvReaderList");
    // number() delivers a long while the component takes an int, so the value is narrowed at the
    // call. Where long has 64 bits, 4294967297 would arrive as 1; callers must stay within int's
    // range.
    long iFlags = f.number("iFlags");
    long iReplugTime = f.number("iReplugTime");
    return f.run("DetectReplug", [&] {
        return code(DetectReplug(cstrProvider, cstrReader, cstrAdvReaderList, static_cast<int>(iFlags),
                                 static_cast<int>(iReplugTime)));
    });
}

char* ComponentAPI_VOZE_EnumCerts(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_EnumCerts");
    long iFlags = f.number("iFlags");
    // The list comes back as the component's own text, so no result code is part of the answer.
    return f.run("VOZE_EnumCerts", [&] { return VOZE_EnumCerts(static_cast<int>(iFlags)); });
}

// This function and the four after it share one shape: the certificate text, then the flags, and a
// text answer without code(). A change to the keys of one usually concerns all five.
char* ComponentAPI_CAPICertGetSubject(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CAPICertGetSubject");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("CAPICertGetSubject",
                 [&] { return CAPICertGetSubject(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_CAPICertGetSerialNumber(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CAPICertGetSerialNumber");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("CAPICertGetSerialNumber",
                 [&] { return CAPICertGetSerialNumber(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_CAPICertGetNotBefore(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CAPICertGetNotBefore");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    // The date is passed on in whatever text form the component gives it; nothing is parsed or
    // converted here, and the same holds for CAPICertGetNotAfter.
    return f.run("CAPICertGetNotBefore",
                 [&] { return CAPICertGetNotBefore(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_CAPICertGetNotAfter(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CAPICertGetNotAfter");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("CAPICertGetNotAfter",
                 [&] { return CAPICertGetNotAfter(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_CAPICertGetIssuer(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CAPICertGetIssuer");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("CAPICertGetIssuer", [&] { return CAPICertGetIssuer(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_VOZE_GetTailOfCitizenID(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_GetTailOfCitizenID");
    // The key is bCert here, while the other certificate functions read cstrCert. The names are
    // part of the page's interface, so making them uniform would break pages that send bCert.
    const char* cert = f.text("bCert");
    long iFlags = f.number("iFlags");
    return f.run("VOZE_GetTailOfCitizenID",
                 [&] { return VOZE_GetTailOfCitizenID(cert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_VOZE_GetCertType(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_GetCertType");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    // The type is an int and goes through code(), unlike VOZE_GetCertTypeOID below, which takes
    // the same two keys but answers with text.
    return f.run("VOZE_GetCertType",
                 [&] { return code(VOZE_GetCertType(cstrCert, static_cast<int>(iFlags))); });
}

char* ComponentAPI_VOZE_GetCertTypeOID(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_GetCertTypeOID");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("VOZE_GetCertTypeOID",
                 [&] { return VOZE_GetCertTypeOID(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_VOZE_GetOrganizationID(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_GetOrganizationID");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    // Text answer with no code() around it; VOZE_GetCardHolderRank and VOZE_GetEntityOID work in
    // the same way on the same two keys.
    return f.run("VOZE_GetOrganizationID",
                 [&] { return VOZE_GetOrganizationID(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_VOZE_GetCardHolderRank(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_GetCardHolderRank");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("VOZE_GetCardHolderRank",
                 [&] { return VOZE_GetCardHolderRank(cstrCert, static_cast<int>(iFlags)); });
}

char* ComponentAPI_VOZE_GetEntityOID(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_GetEntityOID");
    const char* cstrCert = f.text("cstrCert");
    long iFlags = f.number("iFlags");
    return f.run("VOZE_GetEntityOID", [&] { return VOZE_GetEntityOID(cstrCert, static_cast<int>(iFlags)); });
}

// Nothing here copies the PIN: the pointer from text() goes straight to the component. The answer
// is a result code as text, so a refused PIN still gives an answer with a number in it.
char* ComponentAPI_VOZE_VerifyPIN(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_VerifyPIN");
    const char* cstrPIN = f.text("cstrPIN");
    long iFlags = f.number("iFlags");
    return f.run("VOZE_VerifyPIN", [&] { return code(VOZE_VerifyPIN(cstrPIN, static_cast<int>(iFlags))); });
}

char* ComponentAPI_VOZE_DetectCard(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_DetectCard");
    long iFlags = f.number("iFlags");
    // Wrapped in code(), so the page receives the detection result as a decimal number and has to
    // compare it as text or convert it.
    return f.run("VOZE_DetectCard", [&] { return code(VOZE_DetectCard(static_cast<int>(iFlags))); });
}

// One-shot signing: PIN, data and flags arrive in one call, with no need for VOZE_SignDataInit.
// The answer is the signature text; a null one means that no signature was made, which is also how
// signWithNonce reads it.
char* ComponentAPI_VOZE_SignData(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_SignData");
    const char* cstrOptPIN = f.text("cstrOptPIN");
    const char* cstrData = f.text("cstrData");
    const char* cstrsigncodepage = f.text("cstrsigncodepage");
    long iFlags = f.number("iFlags");
    long iHashFlag = f.number("iHashFlag");
    return f.run("VOZE_SignData", [&] {
        return VOZE_SignData(cstrOptPIN, cstrData, cstrsigncodepage, static_cast<int>(iFlags),
                             static_cast<int>(iHashFlag));
    });
}

// Same keys in the same order as VOZE_SignData. The two component functions have one signature,
// which lets signWithNonce take either of them as its OneShot; changing the parameters of one
// breaks that.
char* ComponentAPI_VOZE_PureSign(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_PureSign");
    const char* cstrOptPIN = f.text("cstrOptPIN");
    const char* cstrData = f.text("cstrData");
    const char* cstrsigncodepage = f.text("cstrsigncodepage");
    long iFlags = f.number("iFlags");
    long iHashFlag = f.number("iHashFlag");
    return f.run("VOZE_PureSign", [&] {
        return VOZE_PureSign(cstrOptPIN, cstrData, cstrsigncodepage, static_cast<int>(iFlags),
                             static_cast<int>(iHashFlag));
    });
}

// Loads the file's certificate and key into the component and answers only with a code. The
// contents are fetched afterwards with GetRtnCertificate and GetRtnPrivateKey, so this call must
// come first.
char* ComponentAPI_CryptParsePKCS12(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptParsePKCS12");
    const char* pfxpath = f.text("pfxpath");
    const char* cstrpass = f.text("cstrpass");
    return f.run("CryptParsePKCS12", [&] { return code(CryptParsePKCS12(pfxpath, cstrpass)); });
}

char* ComponentAPI_GetRtnPrivateKey(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetRtnPrivateKey", Checks::kNoKeys);
    // Answers with what the last CryptParsePKCS12 kept. If nothing is kept, the component ends
    // with KVVOZE_NOTHING_KEPT instead of giving a key.
    return f.run("GetRtnPrivateKey", [] { return GetRtnPrivateKey(); });
}

char* ComponentAPI_GetRtnCertificate(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetRtnCertificate", Checks::kNoKeys);
    // Same source and same order of calls as GetRtnPrivateKey; both can be called repeatedly,
    // since the component returns a copy and keeps its own.
    return f.run("GetRtnCertificate", [] { return GetRtnCertificate(); });
}

// Works on a certificate and key given as text, so it needs no earlier CryptParsePKCS12, though
// the texts that call left behind can be passed in here.
char* ComponentAPI_CryptSign(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptSign");
    const char* cstrCert = f.text("cstrCert");
    const char* cstrKey = f.text("cstrKey");
    const char* cstrKeyPass = f.text("cstrKeyPass");
    // Read between the key password and the data because that is its place in the table. It is
    // passed along, but the component's CryptSign leaves the parameter unused.
    long iStore = f.number("iStore");
    const char* cstrData = f.text("cstrData");
    long iFlags = f.number("iFlags");
    long iKeyUsage = f.number("iKeyUsage");
    long iHashFlag = f.number("iHashFlag");
    return f.run("CryptSign", [&] {
        return CryptSign(cstrCert, cstrKey, cstrKeyPass, static_cast<int>(iStore), cstrData,
                         static_cast<int>(iFlags), static_cast<int>(iKeyUsage), static_cast<int>(iHashFlag));
    });
}

// Reads no keys, yet runs the key check like a keyed function.
char* ComponentAPI_KvwxSelectFileDlg(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_KvwxSelectFileDlg");
    return f.run("KvwxSelectFileDlg", [] {
        // Starts as null so that a dialog which ends without choosing a file can be told from one
        // that set a path.
        char* path = nullptr;
        // The dialog's result code goes into the component's shared rtn, because the answer itself
        // is taken up by the path.
        rtn = KvwxSelectFileDlg(&path);
        // Without a path the page gets an empty text and not a null answer; a path is handed on
        // without a further copy.
        return path != nullptr ? path : newMem("");
    });
}

// The keys here carry no type prefix and begin with capitals: DialogID, Location, Contents. The
// component refuses empty contents and any dialog other than the password window, and the answer
// is its result code.
char* ComponentAPI_SetDialogString(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_SetDialogString");
    long dialogID = f.number("DialogID");
    long location = f.number("Location");
    const char* contents = f.text("Contents");
    return f.run("SetDialogString", [&] {
        return code(SetDialogString(static_cast<int>(dialogID), static_cast<int>(location), contents));
    });
}

// Opens signing in steps: Init, then updates with the data, then Final. The PIN is read only here,
// as the update functions have no key for it. The keys are sOptPIN and lFlags, not cstrOptPIN and
// iFlags as in one-shot signing.
char* ComponentAPI_VOZE_SignDataInit(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_SignDataInit");
    const char* sOptPIN = f.text("sOptPIN");
    long lFlags = f.number("lFlags");
    return f.run("VOZE_SignDataInit",
                 [&] { return code(VOZE_SignDataInit(sOptPIN, static_cast<int>(lFlags))); });
}

char* ComponentAPI_VOZE_SignDataUpdate(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_SignDataUpdate");
    const char* cstrData = f.text("cstrData");
    const char* cstrsigncodepage = f.text("cstrsigncodepage");
    long iFlags = f.number("iFlags");
    long iHashFlag = f.number("iHashFlag");
    // An update answers with text from the component and not with a code, so the page has to
    // collect the answer of each update; Final returns none of it.
    return f.run("VOZE_SignDataUpdate", [&] {
        return VOZE_SignDataUpdate(cstrData, cstrsigncodepage, static_cast<int>(iFlags),
                                   static_cast<int>(iHashFlag));
    });
}

char* ComponentAPI_VOZE_SignDataFinal(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_SignDataFinal");
    long lFlags = f.number("lFlags");
    // Closes the steps with a result code only. The key is lFlags, as in Init, while the updates
    // in between read iFlags.
    return f.run("VOZE_SignDataFinal", [&] { return code(VOZE_SignDataFinal(static_cast<int>(lFlags))); });
}

char* ComponentAPI_GetTMAC(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetTMAC", Checks::kNoKeys);
    // GetTMAC returns the component's own static buffer, which the next signature with a nonce
    // overwrites. The copy gives the page a text that stays as it is and that can be freed.
    return f.run("GetTMAC", [] { return newMem(GetTMAC()); });
}

// Like VOZE_SignData with cstrNonce added before the flags. The answer holds the signature alone;
// its MAC is fetched with GetTMAC, before another Ex function replaces it.
char* ComponentAPI_VOZE_SignDataEx(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_SignDataEx");
    const char* cstrOptPIN = f.text("cstrOptPIN");
    const char* cstrData = f.text("cstrData");
    const char* cstrsigncodepage = f.text("cstrsigncodepage");
    const char* cstrNonce = f.text("cstrNonce");
    long iFlags = f.number("iFlags");
    long iHashFlag = f.number("iHashFlag");
    return f.run("VOZE_SignDataEx", [&] {
        return VOZE_SignDataEx(cstrOptPIN, cstrData, cstrsigncodepage, cstrNonce, static_cast<int>(iFlags),
                               static_cast<int>(iHashFlag));
    });
}

// Differs from VOZE_SignDataEx only in the component function called, so key changes should be
// made in both.
char* ComponentAPI_VOZE_PureSignEx(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_PureSignEx");
    const char* cstrOptPIN = f.text("cstrOptPIN");
    const char* cstrData = f.text("cstrData");
    const char* cstrsigncodepage = f.text("cstrsigncodepage");
    const char* cstrNonce = f.text("cstrNonce");
    long iFlags = f.number("iFlags");
    long iHashFlag = f.number("iHashFlag");
    return f.run("VOZE_PureSignEx", [&] {
        return VOZE_PureSignEx(cstrOptPIN, cstrData, cstrsigncodepage, cstrNonce, static_cast<int>(iFlags),
                               static_cast<int>(iHashFlag));
    });
}

// Belongs between VOZE_SignDataInit and VOZE_SignDataFinal, which is why it reads no PIN. The code
// page is read and passed to keep the interface, but the component function ignores it.
char* ComponentAPI_VOZE_SignDataUpdateEx(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VOZE_SignDataUpdateEx");
    const char* cstrData = f.text("cstrData");
    const char* cstrsigncodepage = f.text("cstrsigncodepage");
    const char* cstrNonce = f.text("cstrNonce");
    long iFlags = f.number("iFlags");
    long iHashFlag = f.number("iHashFlag");
    return f.run("VOZE_SignDataUpdateEx", [&] {
        return VOZE_SignDataUpdateEx(cstrData, cstrsigncodepage, cstrNonce, static_cast<int>(iFlags),
                                     static_cast<int>(iHashFlag));
    });
}

// What this library copy keeps, and the crypto library's providers, which live in it too: a
// copy that the daemon unloads gives them back. Made after the library's first set-up, so
// that at process exit it runs before OpenSSL's own clean-up, which it must not follow.
struct CryptoRelease {
    ~CryptoRelease() {
        // Has to run first: it ends the signing context and frees the blobs through the crypto
        // library, which the next call releases.
        vozeReleaseKept();
        KvXCryptRelease();
    }
};

void setup() {
    // Comes before the static below on purpose. Exit handlers and static destructors run in
    // reverse order of registration, so what is set up here is cleaned up after release's
    // destructor.
    KvXCryptInitialize();
    // A function-local static is built once, on the first pass, so a repeated setup adds no second
    // release.
    static CryptoRelease release;
    Component_Init();
}

// A row's position is the index by which the page calls it, counted from 0: GetVersion is 0,
// VOZE_SignData 21 and VOZE_SignDataUpdateEx 35. Inserting or moving a row shifts the later ones,
// so new functions go at the end.
constexpr KalmoraAdapterRow kRows[] = {
    {"GetVersion", ComponentAPI_GetVersion},
    {"GetServerAuth", ComponentAPI_GetServerAuth},
    {"VerifyServerResponse", ComponentAPI_VerifyServerResponse},
    {"GetReaderList", ComponentAPI_GetReaderList},
    {"P11SetSlotByReaderName", ComponentAPI_P11SetSlotByReaderName},
    {"get_lastError", ComponentAPI_get_lastError},
    {"DetectReplug", ComponentAPI_DetectReplug},
    {"VOZE_EnumCerts", ComponentAPI_VOZE_EnumCerts},
    {"CAPICertGetSubject", ComponentAPI_CAPICertGetSubject},
    {"CAPICertGetSerialNumber", ComponentAPI_CAPICertGetSerialNumber},
    {"CAPICertGetNotBefore", ComponentAPI_CAPICertGetNotBefore},
    {"CAPICertGetNotAfter", ComponentAPI_CAPICertGetNotAfter},
    {"CAPICertGetIssuer", ComponentAPI_CAPICertGetIssuer},
    {"VOZE_GetTailOfCitizenID", ComponentAPI_VOZE_GetTailOfCitizenID},
    {"VOZE_GetCertType", ComponentAPI_VOZE_GetCertType},
    {"VOZE_GetCertTypeOID", ComponentAPI_VOZE_GetCertTypeOID},
    {"VOZE_GetOrganizationID", ComponentAPI_VOZE_GetOrganizationID},
    {"VOZE_GetCardHolderRank", ComponentAPI_VOZE_GetCardHolderRank},
    {"VOZE_GetEntityOID", ComponentAPI_VOZE_GetEntityOID},
    {"VOZE_VerifyPIN", ComponentAPI_VOZE_VerifyPIN},
    {"VOZE_DetectCard", ComponentAPI_VOZE_DetectCard},
    {"VOZE_SignData", ComponentAPI_VOZE_SignData},
    {"VOZE_PureSign", ComponentAPI_VOZE_PureSign},
    {"CryptParsePKCS12", ComponentAPI_CryptParsePKCS12},
    {"GetRtnPrivateKey", ComponentAPI_GetRtnPrivateKey},
    {"GetRtnCertificate", ComponentAPI_GetRtnCertificate},
    {"CryptSign", ComponentAPI_CryptSign},
    {"KvwxSelectFileDlg", ComponentAPI_KvwxSelectFileDlg},
    {"SetDialogString", ComponentAPI_SetDialogString},
    {"VOZE_SignDataInit", ComponentAPI_VOZE_SignDataInit},
    {"VOZE_SignDataUpdate", ComponentAPI_VOZE_SignDataUpdate},
    {"VOZE_SignDataFinal", ComponentAPI_VOZE_SignDataFinal},
    {"GetTMAC", ComponentAPI_GetTMAC},
    {"VOZE_SignDataEx", ComponentAPI_VOZE_SignDataEx},
    {"VOZE_PureSignEx", ComponentAPI_VOZE_PureSignEx},
    {"VOZE_SignDataUpdateEx", ComponentAPI_VOZE_SignDataUpdateEx},
};
// Stops the build when a row is added or dropped without thought for the indexes. Two swapped rows
// still count 36 and pass unnoticed.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 36, "the page's function indexes");

}  // namespace

// Hands the framework everything it needs from this adapter by reference. The object is a local
// static, so it is built on the first call and stays valid after the return.
const KalmoraAdapterInfo& kalmoraAdapterInfo() {
    // The fields are filled by position, so their order must match the struct. vozeReleaseKept is
    // given here as well as being called by CryptoRelease, so it may run more than once in a
    // process.
    static const KalmoraAdapterInfo adapter{
        "RendwickVOZECryptAdapter", kRows, sizeof(kRows) / sizeof(kRows[0]),
        ComponentAPI_GetVersion,    setup, vozeReleaseKept,
        kalmoraBankDomainPatterns};
    return adapter;
}
