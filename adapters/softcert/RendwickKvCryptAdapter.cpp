// The software-certificate adapter's table of JSON functions on the shared framework: each
// reads its keys in table order, passes the checks and calls one component function.
#include "Adapter.h"
#include "BankDomain.h"
#include "CryptoRelease.h"
#include "JsonFunction.h"
#include "RendwickKvCrypt.h"

namespace {

using Kalmora::JsonFunction;
using Checks = Kalmora::JsonFunction::Checks;

// Answer forms: a component's result code as decimal text, or its fresh heap text.
char* code(int result) {
    // A result of 5005 becomes the text "5005" and success becomes "0", so functions answered
    // through here have a text to return even when the component fails. The functions that pass on
    // a component's own text have null in that case.
    return newMem(result);
}

char* ComponentAPI_GetVersion(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetVersion", Checks::kNoOrigin);
    // GetVersion answers a pointer to constant text, unlike the other text components, which make
    // a fresh copy. newMem supplies the heap copy here, so this answer can be freed like theirs.
    return f.run("GetVersion", [] { return newMem(GetVersion()); });
}

// Reading the code does not clear it. GetRtnPrivateKey and GetRtnCertificate do not set it either,
// so after a null from one of them the page still reads the code of an earlier call here.
char* ComponentAPI_GetErrorCode(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetErrorCode", Checks::kNoKeys);
    return f.run("GetErrorCode", [] { return code(GetErrorCode()); });
}

// The component refuses an empty pass with KVX_ERR_BAD_ARGUMENT and a KeyLength below 0 or above
// 4096 with KVX_ERR_KEYGEN, both before any key is generated. It takes no notice of iFlags, which
// is still read in its place.
char* ComponentAPI_CryptGenerateKeyPair(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptGenerateKeyPair");
    long keyLength = f.number("KeyLength");
    const char* pass = f.text("cstrpass");
    long flags = f.number("iFlags");
    // The lambda captures the locals by reference, here and in the functions below. It is valid
    // only until this function returns, so it must be run at once and not be stored.
    return f.run("CryptGenerateKeyPair", [&] { return CryptGenerateKeyPair(keyLength, pass, flags); });
}

// cstrPriKey is a private key text as CryptGenerateKeyPair answers it, and cstrpassword is the
// pass it was encoded under. The component decodes the key first and builds the request from it.
char* ComponentAPI_GenerateCertRequest2(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GenerateCertRequest2");
    const char* key = f.text("cstrPriKey");
    const char* password = f.text("cstrpassword");
    const char* subject = f.text("cstrSubject");
    long hashFlag = f.number("iHashFlag");
    return f.run("GenerateCertRequest2",
                 [&] { return GenerateCertRequest2(key, password, subject, hashFlag); });
}

// One password serves twice: it opens the private key text and it protects the new file. cstrCert
// may be a single certificate or a PKCS#7 chain, from which the component takes the user
// certificate.
char* ComponentAPI_ExportPKCS12(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_ExportPKCS12");
    const char* key = f.text("cstrPriKey");
    const char* password = f.text("cstrPassword");
    const char* cert = f.text("cstrCert");
    const char* path = f.text("strOutFilePath");
    long flags = f.number("iFlags");
    return f.run("ExportPKCS12", [&] { return code(ExportPKCS12(key, password, cert, path, flags)); });
}

// The answer is only a code; the page fetches the results afterwards with GetRtnCertificate and
// GetRtnPrivateKey. When all three texts are non-empty, the component drops the earlier results
// before it opens the file, so a failed parse loses them too. An empty text is refused first and
// leaves them in place.
char* ComponentAPI_CryptParsePKCS12(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptParsePKCS12");
    const char* path = f.text("pfxpath");
    const char* pass = f.text("cstrpass");
    // This is not the file's password: the private key is kept encoded under it, and the page
    // needs it again to use that key.
    const char* keyPass = f.text("cstrkeypass");
    return f.run("CryptParsePKCS12", [&] { return code(CryptParsePKCS12(path, pass, keyPass)); });
}

// Null until a parse has left a key. The answer is a copy and the kept text stays, so the page may
// ask again.
char* ComponentAPI_GetRtnPrivateKey(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetRtnPrivateKey", Checks::kNoKeys);
    return f.run("GetRtnPrivateKey", [] { return GetRtnPrivateKey(); });
}

// Serves the last CryptParsePKCS12 only; the certificate of a P12PureSign call is kept apart, in
// pPureSignRtnCert.
char* ComponentAPI_GetRtnCertificate(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetRtnCertificate", Checks::kNoKeys);
    return f.run("GetRtnCertificate", [] { return GetRtnCertificate(); });
}

// cstrData is signed as the characters it consists of. P12Sign and P12PureSign differ: with 0x1000
// in iFlags they decode their data from Base64 first.
char* ComponentAPI_CryptSign(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptSign");
    const char* cert = f.text("cstrCert");
    const char* key = f.text("cstrKey");
    const char* keyPass = f.text("cstrKeyPass");
    // Read in its place in the key order, but the component signs without a trust store whatever
    // the number is.
    long store = f.number("iStore");
    const char* data = f.text("cstrData");
    long flags = f.number("iFlags");
    long keyUsage = f.number("iKeyUsage");
    long hashFlag = f.number("iHashFlag");
    return f.run("CryptSign",
                 [&] { return CryptSign(cert, key, keyPass, store, data, flags, keyUsage, hashFlag); });
}

char* ComponentAPI_SelectFile(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_SelectFile");
    const char* caption = f.text("caption");
    return f.run("SelectFile", [&] { return SelectFile(caption); });
}

// Gives the same answer as ReadFile with iFlags 0x1000 for the same path: the whole file in
// Base64, no digest.
char* ComponentAPI_GetPFXBASE64(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_GetPFXBASE64");
    const char* path = f.text("path");
    return f.run("GetPFXBASE64", [&] { return GetPFXBASE64(path); });
}

char* ComponentAPI_ReadFile(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_ReadFile");
    const char* path = f.text("filepath");
    long flags = f.number("iFlags");
    return f.run("ReadFile", [&] { return ReadFile(path, flags); });
}

char* ComponentAPI_WriteFile(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_WriteFile");
    const char* data = f.text("cstrdata");
    const char* path = f.text("cstrFilePath");
    long flags = f.number("iFlags");
    return f.run("WriteFile", [&] { return code(WriteFile(data, path, flags)); });
}

// The component records its outcome in rtn and leaves giErrno alone, so this answer is the page's
// only word on a failure. A file the system will not delete is answered as "-1".
char* ComponentAPI_DeleteFile(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_DeleteFile");
    const char* path = f.text("filepath");
    long flags = f.number("iFlags");
    return f.run("DeleteFile", [&] { return code(DeleteFile(path, flags)); });
}

// Beyond the signature, the component keeps the signing certificate in pPureSignRtnCert. An empty
// password leads to the password window, as in P12Sign.
char* ComponentAPI_P12PureSign(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_P12PureSign");
    const char* path = f.text("cstrpfxpath");
    const char* password = f.text("cstrpassword");
    const char* data = f.text("cstrdata");
    long flags = f.number("iFlags");
    long keyUsage = f.number("iKeyUsage");
    long hashFlag = f.number("iHashFlag");
    return f.run("P12PureSign", [&] { return P12PureSign(path, password, data, flags, keyUsage, hashFlag); });
}

char* ComponentAPI_P12Sign(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_P12Sign");
    // The path's key is "pfxpath" here but "cstrpfxpath" in P12PureSign. Pages send these exact
    // names, so the two cannot be made alike on this side alone.
    const char* path = f.text("pfxpath");
    const char* password = f.text("cstrpassword");
    const char* data = f.text("cstrdata");
    long flags = f.number("iFlags");
    long keyUsage = f.number("iKeyUsage");
    long hashFlag = f.number("iHashFlag");
    return f.run("P12Sign", [&] { return P12Sign(path, password, data, flags, keyUsage, hashFlag); });
}

char* ComponentAPI_CryptPKCS7GetEncryptedDigest(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptPKCS7GetEncryptedDigest");
    const char* signature = f.text("cstrSignature");
    long index = f.number("iSignerIndex");
    long flags = f.number("iFlags");
    return f.run("CryptPKCS7GetEncryptedDigest",
                 [&] { return CryptPKCS7GetEncryptedDigest(signature, index, flags); });
}

char* ComponentAPI_CryptCertEncrypt(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptCertEncrypt");
    const char* cert = f.text("cstrCert");
    const char* data = f.text("cstrData");
    long flags = f.number("iFlags");
    long keyUsage = f.number("iKeyUsage");
    return f.run("CryptCertEncrypt", [&] { return CryptCertEncrypt(cert, data, flags, keyUsage); });
}

char* ComponentAPI_CryptPublicEncrypt(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_CryptPublicEncrypt");
    const char* key = f.text("cstrPubKey");
    const char* data = f.text("cstrData");
    long flags = f.number("iFlags");
    return f.run("CryptPublicEncrypt", [&] { return CryptPublicEncrypt(key, data, flags); });
}

// The five certificate-field functions read the same two keys.
template <char* (*Component)(const char*, long)>
char* certificateField(KalmoraJsonMap* map, const char* name, const char* componentName) {
    // The component is a template argument, so each field function names its reader at compile
    // time. name, with the ComponentAPI_ prefix, goes to JsonFunction, and componentName, without
    // it, to run.
    JsonFunction f(map, name);
    const char* cert = f.text("cstrCert");
    long flags = f.number("iFlags");
    return f.run(componentName, [&] { return Component(cert, flags); });
}

// This component decodes the certificate text as the page sends it; the other four field
// components strip its line feeds first.
char* ComponentAPI_CryptCertGetPublicKey(KalmoraJsonMap* map) {
    return certificateField<CryptCertGetPublicKey>(map, "ComponentAPI_CryptCertGetPublicKey",
                                                   "CryptCertGetPublicKey");
}

char* ComponentAPI_CryptCertGetSubject(KalmoraJsonMap* map) {
    return certificateField<CryptCertGetSubject>(map, "ComponentAPI_CryptCertGetSubject",
                                                 "CryptCertGetSubject");
}

char* ComponentAPI_CryptCertGetSerialNumber(KalmoraJsonMap* map) {
    return certificateField<CryptCertGetSerialNumber>(map, "ComponentAPI_CryptCertGetSerialNumber",
                                                      "CryptCertGetSerialNumber");
}

char* ComponentAPI_CryptCertGetNotBefore(KalmoraJsonMap* map) {
    return certificateField<CryptCertGetNotBefore>(map, "ComponentAPI_CryptCertGetNotBefore",
                                                   "CryptCertGetNotBefore");
}

char* ComponentAPI_CryptCertGetNotAfter(KalmoraJsonMap* map) {
    return certificateField<CryptCertGetNotAfter>(map, "ComponentAPI_CryptCertGetNotAfter",
                                                  "CryptCertGetNotAfter");
}

// The texts stay with this library copy until they are replaced or released, so a page sets them
// before the signing call that opens the password window.
char* ComponentAPI_SetDialogString(KalmoraJsonMap* map) {
    JsonFunction f(map, "ComponentAPI_SetDialogString");
    long dialogId = f.number("DialogID");
    long location = f.number("Location");
    const char* contents = f.text("Contents");
    return f.run("SetDialogString", [&] { return code(SetDialogString(dialogId, location, contents)); });
}

// In index order: the row number is the page's "KalmoraFunctionIndex".
constexpr KalmoraAdapterRow kRows[] = {
    {"GetVersion", ComponentAPI_GetVersion},
    {"GetErrorCode", ComponentAPI_GetErrorCode},
    {"CryptGenerateKeyPair", ComponentAPI_CryptGenerateKeyPair},
    {"GenerateCertRequest2", ComponentAPI_GenerateCertRequest2},
    {"ExportPKCS12", ComponentAPI_ExportPKCS12},
    {"CryptParsePKCS12", ComponentAPI_CryptParsePKCS12},
    {"GetRtnPrivateKey", ComponentAPI_GetRtnPrivateKey},
    {"GetRtnCertificate", ComponentAPI_GetRtnCertificate},
    {"CryptSign", ComponentAPI_CryptSign},
    {"SelectFile", ComponentAPI_SelectFile},
    {"GetPFXBASE64", ComponentAPI_GetPFXBASE64},
    {"ReadFile", ComponentAPI_ReadFile},
    {"WriteFile", ComponentAPI_WriteFile},
    {"DeleteFile", ComponentAPI_DeleteFile},
    {"P12PureSign", ComponentAPI_P12PureSign},
    {"P12Sign", ComponentAPI_P12Sign},
    {"CryptPKCS7GetEncryptedDigest", ComponentAPI_CryptPKCS7GetEncryptedDigest},
    {"CryptCertEncrypt", ComponentAPI_CryptCertEncrypt},
    {"CryptPublicEncrypt", ComponentAPI_CryptPublicEncrypt},
    {"CryptCertGetPublicKey", ComponentAPI_CryptCertGetPublicKey},
    {"CryptCertGetSubject", ComponentAPI_CryptCertGetSubject},
    {"CryptCertGetSerialNumber", ComponentAPI_CryptCertGetSerialNumber},
    {"CryptCertGetNotBefore", ComponentAPI_CryptCertGetNotBefore},
    {"CryptCertGetNotAfter", ComponentAPI_CryptCertGetNotAfter},
    {"SetDialogString", ComponentAPI_SetDialogString},
};

}  // namespace

// Built on the first call and the same object afterwards. The row count comes from the array's
// size, now 25 for indexes 0 to 24, so an added row is counted by itself. Add new rows at the end:
// one put in between would shift the index of each row after it, and pages call by index.
const KalmoraAdapterInfo& kalmoraAdapterInfo() {
    static const KalmoraAdapterInfo adapter{
        "RendwickKvCryptAdapter",     kRows,   sizeof(kRows) / sizeof(kRows[0]), ComponentAPI_GetVersion,
        kalmoraReleaseCryptoAtUnload, nullptr, kalmoraBankDomainPatterns};
    return adapter;
}
