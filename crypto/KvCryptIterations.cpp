/* Iteration counts read from the encoded parameters, before OpenSSL derives anything. */
#include "KvCryptIterations.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>

#include "KvCryptOwners.h"

namespace {

// A missing parameter, one that is not a SEQUENCE and one that fails to decode give the same empty
// pointer, so callers need a single null test. The decoded structure belongs to the returned
// pointer and is released with Free.
template <class T, auto Free>
kvx_ptr<T, Free> unpacked(const ASN1_TYPE* parameter, const ASN1_ITEM* item) {
    if (!parameter || parameter->type != V_ASN1_SEQUENCE) return kvx_ptr<T, Free>();
    return kvx_ptr<T, Free>(static_cast<T*>(ASN1_TYPE_unpack_sequence(item, parameter)));
}

}  // namespace

// OpenSSL refuses to convert a negative number or one above 64 bits, so those end as false
// together with a null count. After that 0 fails, 1 and 10000000 pass, and 10000001 fails.
bool kvxCryptCountWithinBound(const ASN1_INTEGER* count) {
    uint64_t value = 0;
    if (!count || ASN1_INTEGER_get_uint64(&value, count) != 1) {
        ERR_clear_error();
        return false;
    }
    return value >= 1 && value <= kKvxMaxIterations;
}

bool kvxCryptPbeWithinBound(const X509_ALGOR* algorithm) {
    if (!algorithm) return true;
    const int nid = OBJ_obj2nid(algorithm->algorithm);
    if (nid == NID_pbes2) {
        auto params = unpacked<PBE2PARAM, PBE2PARAM_free>(algorithm->parameter, ASN1_ITEM_rptr(PBE2PARAM));
        if (!params || !params->keyfunc || OBJ_obj2nid(params->keyfunc->algorithm) != NID_id_pbkdf2)
            return true;
        // PBES2 nests its parameters: the count sits one level deeper, in the PBKDF2 parameters
        // inside keyfunc.
        auto kdf =
            unpacked<PBKDF2PARAM, PBKDF2PARAM_free>(params->keyfunc->parameter, ASN1_ITEM_rptr(PBKDF2PARAM));
        return !kdf || kvxCryptCountWithinBound(kdf->iter);
    }
    // PKCS#5 v1.5 and the PKCS#12 PBEs share PBEParameter: salt and count.
    if (!EVP_PBE_find(EVP_PBE_TYPE_OUTER, nid, nullptr, nullptr, nullptr)) return true;
    auto params = unpacked<PBEPARAM, PBEPARAM_free>(algorithm->parameter, ASN1_ITEM_rptr(PBEPARAM));
    return !params || kvxCryptCountWithinBound(params->iter);
}

bool kvxCryptPemKeysWithinBound(const unsigned char* text, int length) {
    kvx_ptr<BIO, BIO_free> bio(BIO_new_mem_buf(text, length));
    if (!bio) return true;
    bool within = true;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* der = nullptr;
        long derLength = 0;
        if (!PEM_read_bio(bio.get(), &name, &header, &der, &derLength)) break;
        // The three buffers get owners before the first continue or break, so a skipped block is
        // freed as well.
        kvx_openssl_ptr<char> ownName(name), ownHeader(header);
        kvx_openssl_ptr<unsigned char> ownDer(der);
        if (std::strcmp(name, PEM_STRING_PKCS8) != 0) continue;
        // d2i_X509_SIG moves the pointer it is given, so it works on a copy and ownDer keeps the
        // start of the allocation.
        const unsigned char* cursor = der;
        kvx_ptr<X509_SIG, X509_SIG_free> sig(d2i_X509_SIG(nullptr, &cursor, derLength));
        if (!sig) continue;
        const X509_ALGOR* algorithm = nullptr;
        X509_SIG_get0(sig.get(), &algorithm, nullptr);
        if (!kvxCryptPbeWithinBound(algorithm)) {
            within = false;
            break;
        }
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
    return within;
}
