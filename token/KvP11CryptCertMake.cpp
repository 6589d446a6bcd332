/* PFX files stored on the token and self-signed certificates made there. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "KvCryptBuild.h"
#include "KvCryptOwners.h"
#include "KvCryptPKCS12.h"
#include "KvP11Crypt.h"

// Unpacks the PFX, then stores its private key and user certificate under the same label and ID.
// Each handle gets its owner right after the step that may set it, before rc is acted on, so a
// failure at a later step still frees the earlier handles.
int KvP11Crypt_WritePFX(KvXP11Session* session, const unsigned char* pfx, int length, const char* password,
                        const char* label, const char* id, int flags) {
    if (!session || !pfx || length <= 0) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *p12 = nullptr, *key = nullptr, *cert = nullptr;
    int rc = KvXCrypt_DecodeObject(&p12, KVX_KIND_PKCS12, pfx, static_cast<uint64_t>(length), 0, nullptr);
    kvx_handle_ptr p12Owner(p12);
    if (rc == KVX_OK) rc = KvXCrypt_P12Unpack(p12, password, 0);
    if (rc == KVX_OK) rc = KvXCrypt_P12GetPrivateKey(p12, 0, 0, &key);
    kvx_handle_ptr keyOwner(key);
    if (rc == KVX_OK) rc = KvXCrypt_P12GetUserCertificate(p12, 0, 0, &cert);
    kvx_handle_ptr certOwner(cert);
    // The key goes first, so a certificate is written only once its key is on the token. The
    // caller's flags apply to the key; the certificate is written with flags 0.
    if (rc == KVX_OK) rc = KvP11Crypt_WritePrivateKey(session, key, label, id, flags);
    if (rc == KVX_OK) rc = KvXP11Crypt_WriteCertificate(session, cert, label, id, nullptr, 0);
    return rc;
}

namespace {

/* The bytes of a usage word: most significant first without leading zeros
 * (key usage), or least significant first up to the highest non-zero byte. */
std::vector<unsigned char> usageBytes(unsigned value, bool mostSignificantFirst) {
    // Only the low 16 bits count. 0x0180 starts as 80 01 and becomes 01 80 when the most
    // significant byte goes first; 0x0006 loses its zero high byte and gives 06. The size check
    // keeps one byte for a value of 0.
    std::vector<unsigned char> bytes{static_cast<unsigned char>(value & 0xFF),
                                     static_cast<unsigned char>((value >> 8) & 0xFF)};
    while (bytes.size() > 1 && bytes.back() == 0) bytes.pop_back();
    if (mostSignificantFirst) std::reverse(bytes.begin(), bytes.end());
    return bytes;
}

}  // namespace

// Generates the key pair on the token, reads the public key back by label, builds a certificate
// around it, signs it with the new private key and stores it. The label also serves as the ID, so
// it ties the three objects together.
int KvP11Crypt_GenSelfSignCert(KvXP11Session* session, const char* label, int bits, const char* subject,
                               int days, int years, int keyUsage, int extendedKeyUsage, const char* upn,
                               const char* basicConstraints, int flags, int algorithmFlags) {
    if (!session || !label || !subject) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptHandle *priv = nullptr, *pub = nullptr, *cert = nullptr, *hash = nullptr;
    int rc = KvXP11Crypt_GenerateKeyPair(session, label, label, label, label, static_cast<CK_ULONG>(bits),
                                         flags, &priv);
    kvx_handle_ptr privOwner(priv);
    if (rc != KVX_OK) return rc;
    rc = KvXP11Crypt_GetPublicKey(session, label, 0, &pub);
    kvx_handle_ptr pubOwner(pub);
    if (rc != KVX_OK) return rc;
    KvXCryptBlob spki{0, nullptr};
    rc = KvXCrypt_EncodeObject(pub, KVX_KIND_PUBLIC_KEY, &spki, 0, nullptr);
    if (rc == KVX_OK) rc = KvXCrypt_HashInit(&hash, KVX_HASH_SHA1_ALT);
    if (rc == KVX_OK) rc = KvXCrypt_HashUpdate(hash, spki.data, spki.length, 0);
    unsigned char keyId[128];
    // Starts with the full buffer size as its length. The bytes are on the stack, so this blob
    // must not go to KvXCryptFreeBlob.
    KvXCryptBlob keyIdBlob{sizeof keyId, keyId};
    // hash has no owner object: this code frees it only when HashFinal is skipped and otherwise
    // counts on that call to dispose of it.
    if (rc == KVX_OK)
        rc = KvXCrypt_HashFinal(hash, 0, &keyIdBlob);
    else
        KvXCryptFreeHandle(hash);
    KvXCryptFreeBlob(&spki);
    if (rc != KVX_OK) return rc;
    rc = KvXCrypt_CreateCertificate(&cert);
    kvx_handle_ptr certOwner(cert);
    if (rc != KVX_OK) return rc;
    KvXCryptAuthorityKeyId authority{&keyIdBlob, nullptr, nullptr};
    rc = KvXCrypt_CertSetExtension(cert, "subjectKeyIdentifier", &keyIdBlob, 0);
    if (rc == KVX_OK) rc = KvXCrypt_CertSetExtension(cert, "authorityKeyIdentifier", &authority, 0);
    if (rc == KVX_OK && (flags & 0x1)) rc = KvXCrypt_CertSetOIDExtension(cert, "2.5.29.50", "0500", 1);
    std::mt19937 random(static_cast<unsigned>(std::time(nullptr)));
    char serial[17];
    // Eight bytes become 16 hex digits plus the terminator, which fills serial exactly. The width
    // of 2 keeps leading zeros, so 7 is written as 07.
    for (int i = 0; i < 8; ++i)
        std::snprintf(serial + 2 * i, 3, "%02x", static_cast<unsigned>(random() & 0xFF));
    if (rc == KVX_OK) rc = KvXCrypt_CertSetSerialNumber(cert, serial);
    if (rc == KVX_OK) rc = KvXCrypt_CertSetSubjectName(cert, subject);
    // Issuer and subject are the same name, as a self-signed certificate requires.
    if (rc == KVX_OK) rc = KvXCrypt_CertSetIssuerName(cert, subject);
    char notBefore[20], notAfter[20];
    if (rc == KVX_OK) rc = getUTCTimeString(notBefore, 0, 0);
    if (rc == KVX_OK) rc = getUTCTimeString(notAfter, days, years);
    if (rc == KVX_OK) rc = KvXCrypt_CertSetNotBefore(cert, notBefore);
    if (rc == KVX_OK) rc = KvXCrypt_CertSetNotAfter(cert, notAfter);
    std::vector<unsigned char> usage = usageBytes(static_cast<unsigned>(keyUsage), true);
    KvXCryptBlob usageBlob{usage.size(), usage.data()};
    // The extension is left out for 0, for which usageBytes would still return a single zero byte.
    // The blob only points into usage, so the vector must outlive this call.
    if (rc == KVX_OK && keyUsage) rc = KvXCrypt_CertSetExtension(cert, "keyUsage", &usageBlob, 0);
    std::vector<unsigned char> extended = usageBytes(static_cast<unsigned>(extendedKeyUsage), false);
    KvXCryptBlob extendedBlob{extended.size(), extended.data()};
    if (rc == KVX_OK && extendedKeyUsage)
        rc = KvXCrypt_CertSetExtension(cert, "extendedKeyUsage", &extendedBlob, 0);
    char altName[300];
    // The precision limits keep this within the buffer: 6 + 126 + 1 + 6 + 126 characters and the
    // terminator make 266 of 300 bytes. A null upn leaves both values empty.
    std::snprintf(altName, sizeof altName, "msUPN=%.126s\tEmail=%.126s", upn ? upn : "", upn ? upn : "");
    if (rc == KVX_OK) rc = KvXCrypt_CertSetExtension(cert, "subjectAltName", altName, 0);
    if (rc == KVX_OK && basicConstraints && *basicConstraints)
        rc = KvXCrypt_CertSetExtension(cert, "basicConstraints", basicConstraints, 0);
    if (rc == KVX_OK) rc = KvXCrypt_CertSetPublicKey(cert, pub);
    // Signing comes after all the fields are set, because the signature covers them; a field
    // changed later would invalidate it.
    if (rc == KVX_OK) rc = KvXCrypt_SignObject(cert, priv, algorithmFlags);
    if (rc == KVX_OK) rc = KvXP11Crypt_WriteCertificate(session, cert, label, label, nullptr, flags);
    return rc;
}
