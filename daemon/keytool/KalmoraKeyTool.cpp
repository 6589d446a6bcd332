// KalmoraKeyTool [FOLDER]: makes a fresh P-256 key pair and a self-signed leaf
// certificate for localhost, 127.0.0.1 and ::1, and writes into FOLDER (default: the
// tool's own folder) the certificate "data.dat" and the protected key file "data.key"
// that the daemon reads at start (format in Key.h). An existing certificate is never
// replaced: it marks a finished installation, so the certificate is written last.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "AES.h"
#include "Handles.h"
#include "Key.h"
#include "KvWhiteBoxUtilCore.h"
#include "KvWhiteBoxUtilCore_Tool.h"
#include "Secret.h"
#include "SecureRandom.h"
#include "Tool.h"
#include "ToolFile.h"
#include "ToolText.h"

namespace {

constexpr const char* kCertFileName = "data.dat";
constexpr long kValidDays = 3650;

using PKeyPtr = Kalmora::free_with_ptr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Kalmora::free_with_ptr<X509, X509_free>;
using BioPtr = Kalmora::free_with_ptr<BIO, BIO_free_all>;

int failure(const std::string& message) {
    std::fprintf(stderr, "KalmoraKeyTool: %s\n", message.c_str());
    return 1;
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (!extension) return false;
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

X509Ptr makeLeafCertificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    unsigned char serial[16];
    if (!cert || RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7F;  // a positive serial number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get()));
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert.get());
    const bool ok =
        serialSet && X509_set_version(cert.get(), 2) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0) == 1 &&
        X509_set_issuer_name(cert.get(), name) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidDays * 24 * 3600) &&
        X509_set_pubkey(cert.get(), key) == 1 &&
        addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
        addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") &&
        addExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
        addExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") &&
        addExtension(cert.get(), NID_subject_key_identifier, "hash") &&
        X509_sign(cert.get(), key, EVP_sha256()) > 0;
    return ok ? std::move(cert) : nullptr;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Created only when absent, never through a link, readable as mode says.
bool writeNewFile(const std::string& path, const std::string& content, mode_t mode) {
    Kalmora::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) return false;
    bool ok = fchmod(fd.get(), mode) == 0;
    size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t count = write(fd.get(), content.data() + done, content.size() - done);
        ok = count > 0;
        if (ok) done += static_cast<size_t>(count);
    }
    ok = fsync(fd.get()) == 0 && ok;
    ok = fd.close() && ok;
    if (!ok) unlink(path.c_str());
    return ok;
}

// The key file text: the PEM key encrypted under a fresh AES key whose 64 hex digits
// are hidden in a 9 x 9 table walked from a fresh seed.
bool protectKey(const char* pem, std::string& keyFile) {
    auto aesKeyText = Kalmora::wipedText(WU_genHex());
    unsigned char iv[16];
    if (!aesKeyText || !getSecureRandom(iv, sizeof iv)) return false;

    Core_TableSize = 9;
    Core_CharPerTable = static_cast<int>(static_cast<float>(Core_TableSize * Core_TableSize) * 0.9f);
    Core_Table = KvWhiteBoxTable();
    if (!GenerateSeed()) return false;
    Core_PlainText = aesKeyText.get();
    Core_PlainTextLength = static_cast<int>(std::strlen(aesKeyText.get())) + 1;  // the zero ends the walk
    const bool hidden = generateKvWhiteboxTable() == Core_PlainTextLength;
    Core_PlainText = nullptr;
    auto table = Kalmora::to_c_unique(Core_Table.toString());
    Core_Table = KvWhiteBoxTable();
    if (!hidden || !table) return false;

    auto aesKey = Kalmora::wipedBuffer(HexDecode(aesKeyText.get()), 32);
    if (!aesKey) return false;
    unsigned long cipherLength = 0;
    auto cipher = Kalmora::to_c_unique(
        AES256_Encrypt_CBC(reinterpret_cast<const unsigned char*>(pem), aesKey.get(), iv, &cipherLength));
    aesKey.reset();
    if (!cipher) return false;

    auto cipherHex = Kalmora::to_c_unique(HexEncode(cipher.get(), cipherLength));
    auto ivHex = Kalmora::to_c_unique(HexEncode(iv, sizeof iv));
    if (!cipherHex || !ivHex) return false;
    keyFile = std::string("KalmoraKeyFile 1\nEC ") + cipherHex.get() + "\niv " + ivHex.get() +
              "\nRandomSeed " + std::to_string(Core_RandomSeed) + "\n" + table.get();
    Kalmora::wipe(&Core_RandomSeed, sizeof Core_RandomSeed);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) return failure("usage: KalmoraKeyTool [FOLDER]");
    std::string folder;
    if (argc == 2) {
        folder = argv[1];
    } else {
        auto own = Kalmora::to_c_unique(getExecutePath());
        if (!own || !*own) return failure("cannot find the tool's own folder");
        folder = own.get();
    }
    const std::string certPath = folder + "/" + kCertFileName;
    const std::string keyPath = folder + "/" + KalmoraKeyFileName;
    struct stat info;
    if (lstat(certPath.c_str(), &info) == 0) return failure("refusing to replace the existing " + certPath);
    // Without its certificate a key file is the leftover of an interrupted run: it serves nothing.
    if (unlink(keyPath.c_str()) != 0 && errno != ENOENT)
        return failure("cannot remove the leftover " + keyPath);

    PKeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return failure("cannot make a key pair");
    X509Ptr cert = makeLeafCertificate(key.get());
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    if (!cert || !certBio || !keyBio || PEM_write_bio_X509(certBio.get(), cert.get()) != 1 ||
        PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failure("cannot make the certificate");

    Kalmora::wiped_c_ptr<char> pem;
    {
        std::string text = bioText(keyBio.get());
        pem = Kalmora::wipedText(newMem(text.c_str()));
        Kalmora::wipe(text);
    }
    std::string keyFile;
    if (!pem || !protectKey(pem.get(), keyFile)) return failure("cannot protect the private key");

    // The key file first: the certificate's presence is what marks a finished installation.
    if (!writeNewFile(keyPath, keyFile, 0600))
        return failure("cannot write " + keyPath + ": " + std::strerror(errno));
    // Prove that the daemon's reader rebuilds this very key before the installation counts.
    auto rebuilt = Kalmora::wipedText(getKey(keyPath.c_str()));
    if (!rebuilt || std::strcmp(rebuilt.get(), pem.get()) != 0) {
        unlink(keyPath.c_str());
        return failure("the key file does not rebuild the key");
    }
    if (!writeNewFile(certPath, bioText(certBio.get()), 0644)) {
        unlink(keyPath.c_str());
        return failure("cannot write " + certPath + ": " + std::strerror(errno));
    }
    std::printf("KalmoraKeyTool: wrote %s and %s\n", certPath.c_str(), keyPath.c_str());
    return 0;
}
