// Fixtures of the PKCS#11 layer tests: a SoftHSM2 token per test with a bound
// context and an open session on its slot, and the stub module's path.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KvP11APIs.h"
#include "SoftHsmRig.h"
#include "fixtures.h"

namespace kvtoken {

using Bytes = kvtest::Bytes;

inline const char* stubModule() {
    return KALMORA_STUB_P11;
}
inline const char* noListModule() {
    return KALMORA_NOLIST_P11;
}

/* Picks the slot whose token carries the label (SoftHSM also lists a free,
 * uninitialised slot, and slot ids change after init). */
inline bool selectSlot(KvXP11Context* context, const std::string& label) {
    for (CK_ULONG i = 0; i < context->slotCount; ++i) {
        if (KvXP11_SetCurrentSlot(context, i) != 0) return false;
        CK_TOKEN_INFO info{};
        if (KvXP11_GetTokenInfo(context, &info) != 0) continue;
        if (std::string(reinterpret_cast<char*>(info.label),
                        strnlen(reinterpret_cast<char*>(info.label), 32)) == label)
            return true;
    }
    return false;
}

inline KvXP11Bytes bytes(const Bytes& data) {
    KvXP11Bytes b{};
    if (data.empty()) return b;
    b.data = static_cast<unsigned char*>(malloc(data.size()));
    memcpy(b.data, data.data(), data.size());
    b.length = data.size();
    return b;
}
inline Bytes bytesOf(const KvXP11Bytes& b) {
    return b.data ? Bytes(b.data, b.data + b.length) : Bytes{};
}

/* A record of a type with fresh type data, for the writers. */
inline KvXP11Object record(CK_ULONG type, const std::string& label, bool isPrivate) {
    KvXP11Object o{};
    o.type = type;
    strncpy(o.label, label.c_str(), sizeof o.label - 1);
    o.isPrivate = isPrivate ? 1 : 0;
    switch (type) {
        case KVP11_OBJ_DATA:
            o.data = calloc(1, sizeof(KvXP11DataObject));
            break;
        case KVP11_OBJ_CERTIFICATE:
            o.data = calloc(1, sizeof(KvXP11CertObject));
            break;
        case KVP11_OBJ_PUBLIC_KEY:
            o.data = calloc(1, sizeof(KvXP11PublicKeyObject));
            break;
        case KVP11_OBJ_PRIVATE_KEY:
            o.data = calloc(1, sizeof(KvXP11PrivateKeyObject));
            break;
        default:
            o.data = calloc(1, sizeof(KvXP11SecretKeyObject));
    }
    return o;
}

/* A record that names an object by type, label and private flag. */
inline KvXP11Object named(CK_ULONG type, const std::string& label, bool isPrivate) {
    KvXP11Object o{};
    o.type = type;
    strncpy(o.label, label.c_str(), sizeof o.label - 1);
    o.isPrivate = isPrivate ? 1 : 0;
    return o;
}

/* Writes the record and frees its type data; the write's result. */
inline long writeAndFree(KvXP11Session* session, KvXP11Object o, int flags = 0) {
    const long rv = KvXP11_WriteObject(session, &o, flags);
    KvXP11_FreeObject(&o);
    return rv;
}

class TokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(token_.ready()) << token_.why();
        ASSERT_EQ(0u, KvXP11_MTInit(&context_, KalmoraRig::SoftHsmToken::module()));
        ASSERT_TRUE(selectSlot(&context_, token_.options().label));
        ASSERT_EQ(0u, KvXP11_SessionOpen(&context_, &session_));
    }
    void TearDown() override {
        if (session_.binding) KvXP11_SessionClose(&session_);
        if (context_.binding) KvXP11_Final(&context_);
    }
    void login() { ASSERT_EQ(0u, KvXP11_Login(&session_, token_.options().userPin.c_str())); }

    KalmoraRig::SoftHsmToken token_;
    KvXP11Context context_{};
    KvXP11Session session_{};
};

}  // namespace kvtoken
