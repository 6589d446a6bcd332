// The chip-ATM-card adapter's table of JSON functions: each reads its keys, passes them to
// its component and answers a code, the component's text, or a copy of text it keeps.

#include "Adapter.h"
#include "BankDomain.h"
#include "CryptoRelease.h"
#include "JsonFunction.h"
#include "WebATMComponents.h"

namespace {

using Kalmora::JsonFunction;
using Checks = Kalmora::JsonFunction::Checks;

// Turns a page's JSON call into a call of one WebATM component function. A handler builds a
// JsonFunction on the map, reads its keys by name and gives run a lambda that calls the component.
// An int result becomes text through newMem, a char* result is passed on as it is, and a const
// char* result is first duplicated by copyOf. The handlers hold no state: reader name, reader kind
// and last TAC stay on the component side between calls. The framework finds a handler by its
// place in kRows and gets the table and session hooks from kalmoraAdapterInfo.
int narrow(long value) {
    // Where long is 64 bits, a number beyond the range of int is not refused but normally keeps
    // its low 32 bits: 4294967297 arrives as 1.
    return static_cast<int>(value);
}

// A copy of text the component keeps, so the daemon frees only its own string.
char* copyOf(const char* text) {
    // A null pointer is answered as an empty string, so newMem is given real text in both cases.
    return newMem(text ? text : "");
}

char* ComponentAPI_Kv_SendString(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_Kv_SendString");
    const char* text = f.text("BHOTACcontent");
    return f.run("Kv_SendString", [&] { return newMem(WebATM::Kv_SendString(text)); });
}

char* ComponentAPI_SetLanguage(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_SetLanguage");
    const char* language = f.text("language");
    return f.run("SetLanguage", [&] { return newMem(WebATM::SetLanguage(language)); });
}

char* ComponentAPI_GetVersion(KalmoraJsonMap* map) {
    // This handler is also the version entry of kalmoraAdapterInfo, so it serves both function
    // index 2 and the system call Kalmora_GetVersion at index -1.
    JsonFunction f(map, "ComponentAPI_GetVersion", Checks::kNoOrigin);
    return f.run("GetVersion", [] { return copyOf(WebATM::GetVersion()); });
}

char* ComponentAPI_GetReaderList(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetReaderList", Checks::kNoKeys);
    // The component has already built this string with newMem for the caller. Passing it through
    // copyOf would leave the first string without an owner.
    return f.run("GetReaderList", [] { return WebATM::GetReaderList(); });
}

char* ComponentAPI_GetCardStatus(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetCardStatus", Checks::kNoKeys);
    return f.run("GetCardStatus", [] { return newMem(WebATM::GetCardStatus()); });
}

char* ComponentAPI_ConnectCard(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_ConnectCard");
    const char* reader = f.text("ReaderName");
    // The lambda captures its locals by reference, so it may run only while this handler is still
    // on the stack; it must not be stored for later.
    return f.run("ConnectCard", [&] { return newMem(WebATM::ConnectCard(reader)); });
}

char* ComponentAPI_DisconnectCard(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_DisconnectCard", Checks::kNoKeys);
    return f.run("DisconnectCard", [] { return newMem(WebATM::DisconnectCard()); });
}

char* ComponentAPI_VerifyPIN(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_VerifyPIN");
    const char* reader = f.text("ReaderName");
    const char* list = f.text("AdvReaderList");
    const char* pin = f.text("cstrPIN");
    // Both numbers go through narrow because the JSON side yields long while the component takes
    // int.
    int flags = narrow(f.number("iFlags"));
    int seconds = narrow(f.number("iReplugTime"));
    return f.run("VerifyPIN", [&] { return newMem(WebATM::VerifyPIN(reader, list, pin, flags, seconds)); });
}

char* ComponentAPI_ChangePIN(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_ChangePIN");
    // The current PIN comes before the new one, in the same order as the component's parameters;
    // both are plain strings, so the compiler would not notice a swap.
    const char* pin = f.text("cstrPIN");
    const char* newPin = f.text("cstrnewPIN");
    return f.run("ChangePIN", [&] { return newMem(WebATM::ChangePIN(pin, newPin)); });
}

char* ComponentAPI_GetErrorCode(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetErrorCode", Checks::kNoKeys);
    return f.run("GetErrorCode", [] { return newMem(WebATM::GetErrorCode()); });
}

char* ComponentAPI_GetSN(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetSN", Checks::kNoKeys);
    return f.run("GetSN", [] { return WebATM::GetSN(); });
}

char* ComponentAPI_SelectEF(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_SelectEF");
    const char* efid = f.text("cstrEFID");
    return f.run("SelectEF", [&] { return newMem(WebATM::SelectEF(efid)); });
}

char* ComponentAPI_ReadRecord(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_ReadRecord");
    int index = narrow(f.number("index"));
    int flags = narrow(f.number("iFlags"));
    return f.run("ReadRecord", [&] { return WebATM::ReadRecord(index, flags); });
}

char* ComponentAPI_GetTAC(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetTAC");
    const char* data = f.text("cstrData");
    const char* nonce = f.text("cstrNonce");
    int flags = narrow(f.number("iFlags"));
    return f.run("GetTAC", [&] { return WebATM::GetTAC(data, nonce, flags); });
}

char* ComponentAPI_GenerateTAC(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GenerateTAC");
    const char* pin = f.text("cstrPIN");
    int pcode = narrow(f.number("iPCode"));
    const char* fields = f.text("cstrGenTAC");
    // The key is looked up by exactly this spelling, which is part of the contract with the page.
    // Correcting it here alone would make the confirmation text go missing.
    const char* confirm = f.text("cstrUserConirmData");
    const char* nonce = f.text("cstrNonce");
    int flags = narrow(f.number("iFlags"));
    return f.run("GenerateTAC",
                 [&] { return newMem(WebATM::GenerateTAC(pin, pcode, fields, confirm, nonce, flags)); });
}

char* ComponentAPI_GetTSAC(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetTSAC", Checks::kNoKeys);
    // GetTSAC, GetTSN and GetTMAC hand out pointers into the component's state, which the next TAC
    // overwrites; the copy keeps an answer independent of that.
    return f.run("GetTSAC", [] { return copyOf(WebATM::GetTSAC()); });
}

char* ComponentAPI_GetTSN(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetTSN", Checks::kNoKeys);
    return f.run("GetTSN", [] { return copyOf(WebATM::GetTSN()); });
}

char* ComponentAPI_GetTMAC(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetTMAC", Checks::kNoKeys);
    return f.run("GetTMAC", [] { return copyOf(WebATM::GetTMAC()); });
}

char* ComponentAPI_DetectAdvReader(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_DetectAdvReader");
    // The reader and list keys are named differently here than in VerifyPIN, which reads
    // ReaderName and AdvReaderList, so the two handlers' key names cannot be interchanged.
    const char* reader = f.text("cstrReader");
    const char* list = f.text("cstrAdvReaderList");
    int flags = narrow(f.number("iFlags"));
    int seconds = narrow(f.number("iReplugTime"));
    return f.run("DetectAdvReader",
                 [&] { return newMem(WebATM::DetectAdvReader(reader, list, flags, seconds)); });
}

// A row's position is the index a page sends: Kv_SendString is 0, GenerateTAC is 14 and
// DetectAdvReader is 18. Add new rows at the end, since one put in the middle shifts those behind
// it.
constexpr KalmoraAdapterRow kRows[] = {
    {"Kv_SendString", ComponentAPI_Kv_SendString},
    {"SetLanguage", ComponentAPI_SetLanguage},
    {"GetVersion", ComponentAPI_GetVersion},
    {"GetReaderList", ComponentAPI_GetReaderList},
    {"GetCardStatus", ComponentAPI_GetCardStatus},
    {"ConnectCard", ComponentAPI_ConnectCard},
    {"DisconnectCard", ComponentAPI_DisconnectCard},
    {"VerifyPIN", ComponentAPI_VerifyPIN},
    {"ChangePIN", ComponentAPI_ChangePIN},
    {"GetErrorCode", ComponentAPI_GetErrorCode},
    {"GetSN", ComponentAPI_GetSN},
    {"SelectEF", ComponentAPI_SelectEF},
    {"ReadRecord", ComponentAPI_ReadRecord},
    {"GetTAC", ComponentAPI_GetTAC},
    {"GenerateTAC", ComponentAPI_GenerateTAC},
    {"GetTSAC", ComponentAPI_GetTSAC},
    {"GetTSN", ComponentAPI_GetTSN},
    {"GetTMAC", ComponentAPI_GetTMAC},
    {"DetectAdvReader", ComponentAPI_DetectAdvReader},
};
// This catches an added or dropped row, but not two rows that changed places, because only the
// count is compared.
static_assert(sizeof kRows / sizeof kRows[0] == 19, "the page's function indexes are fixed");

// The session's card connection and its PC/SC context end with the session, or the reader
// stays held (exclusively, as the page connects) for every later page.
void releaseCard() {
    // The result code is dropped because nobody waits for it at the end of a session, though
    // DisconnectCard still stores it in rtn.
    WebATM::DisconnectCard();
}

}  // namespace

const KalmoraAdapterInfo& kalmoraAdapterInfo() {
    // The values are matched to the fields by position, so their order must follow the declaration
    // of KalmoraAdapterInfo. The object is built at the first call and the same one is returned
    // afterwards, which lets the framework ask for it repeatedly.
    static const KalmoraAdapterInfo adapter{
        "RendwickWebATMAdapter",      kRows,       sizeof kRows / sizeof kRows[0], ComponentAPI_GetVersion,
        kalmoraReleaseCryptoAtUnload, releaseCard, kalmoraBankDomainPatterns};
    return adapter;
}
