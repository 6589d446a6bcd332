// Release of the crypto library at the unload of an adapter copy.
#include "CryptoRelease.h"

#include "KvXCrypt.h"

namespace {

struct CryptoRelease {
    ~CryptoRelease() { KvXCryptRelease(); }
};

}  // namespace

void kalmoraReleaseCryptoAtUnload() {
    KvXCryptInitialize();
    static CryptoRelease release;
}
