// Token objects against SoftHSM2: every kind written and read back both ways
// (our readers and pkcs11-tool), lists, labels and IDs, and deletes.
#include "TokenKeys.h"

namespace kvtoken {
namespace {

// Writes certificates, keys and data objects to a token and checks what comes back, both through
// the layer and through pkcs11-tool. Tests build a record, write it, then name it again by type,
// label and private flag to read, list or delete it. Objects found again this way come from the
// token and not from the record that was written. All of it runs in the session that SetUp logs
// in; tests that log out do so as their last step, since private objects are then refused with
// 9063.
class ObjectTest : public TokenTest {
  protected:
    void SetUp() override {
        TokenTest::SetUp();
        login();
    }
    // pkcs11-tool opens the token for itself, so this shows what is stored there and not what our
    // session believes.
    std::string listed() { return token_.tool({"--list-objects"}).out; }
    // Takes over the record and frees it, whatever the result, so the caller must not use or free
    // it afterwards.
    long write(KvXP11Object o, int flags = 0) { return writeAndFree(&session_, o, flags); }
    KvXP11Object find(CK_ULONG type, const std::string& label, bool isPrivate) {
        return named(type, label, isPrivate);
    }
};

TEST_F(ObjectTest, RsaPairAndCertificateRoundTrip) {
    const Bytes id{0x01, 0x02};
    // The three objects share label and ID and differ in class alone, which is enough to keep them
    // apart.
    ASSERT_EQ(0, write(certificate(keys().rsaCert, "sig", id)));
    ASSERT_EQ(0, write(rsaPublic("sig", id)));
    ASSERT_EQ(0, write(rsaPrivate("sig", id)));
    // A second object of the same class, flags and label is refused.
    EXPECT_EQ(9101, write(rsaPublic("sig", id)));

    KvXP11Object cert = find(KVP11_OBJ_CERTIFICATE, "sig", false);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &cert));
    const auto* c = static_cast<KvXP11CertObject*>(cert.data);
    // The value is the DER encoding, byte for byte the file it was written from.
    EXPECT_EQ(kvtest::readFile(keys().rsaCert), bytesOf(c->value));
    EXPECT_EQ(id, bytesOf(c->id));
    KvXP11_FreeObject(&cert);

    KvXP11Object priv = find(KVP11_OBJ_PRIVATE_KEY, "sig", true);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &priv));
    const auto* k = static_cast<KvXP11PrivateKeyObject*>(priv.data);
    auto key = loadKey(keys().rsaKey);
    EXPECT_EQ(bnParam(key.get(), "n"), bytesOf(k->modulus));
    EXPECT_EQ(CKK_RSA, k->keyType);
    // The read succeeds and fills in the modulus, but it does not bring the private exponent
    // along.
    EXPECT_EQ(nullptr, k->privateExponent.data);
    // The key parts can be read, as far as the token lets them out.
    uint8_t *n = nullptr, *e = nullptr, *p = nullptr, *q = nullptr, *dp = nullptr, *dq = nullptr,
            *qi = nullptr;
    int nl = 0, el = 0, pl = 0, ql = 0, dpl = 0, dql = 0, qil = 0;
    EXPECT_EQ(9011u, KvXP11_RSAKEY_AttrValue(&session_, &priv, &n, &nl, &e, &el, &p, &pl, &q, &ql, &dp, &dpl,
                                             &dq, &dql, &qi, &qil));
    KvXP11_FreeObject(&priv);
    // The same call on the freed record: it is answered with 9024 and not with 9011 as before.
    EXPECT_EQ(9024u, KvXP11_RSAKEY_AttrValue(&session_, &priv, &n, &nl, &e, &el, &p, &pl, &q, &ql, &dp, &dpl,
                                             &dq, &dql, &qi, &qil));

    // From outside: the objects are there and the written key signs.
    const std::string objects = listed();
    EXPECT_NE(std::string::npos, objects.find("label:      sig")) << objects;
    EXPECT_NE(std::string::npos, objects.find("Certificate Object")) << objects;
    kvtest::writeFile(token_.file("data.bin"), "signed by the token");
    // The hex text 0102 is the two-byte ID given above, so the tool finds the private key by the
    // ID our writer stored.
    ASSERT_EQ(0, token_
                     .tool({"--sign", "--id", "0102", "-m", "SHA256-RSA-PKCS", "--input-file", "data.bin",
                            "--output-file", "data.sig"})
                     .status);
    // The public key is taken from the certificate, so a good signature also shows that
    // certificate and private key belong together.
    kvtest::openssl(keys().dir, "x509 -inform DER -in rsa.der -pubkey -noout -out rsa.pub");
    EXPECT_EQ(
        0, KalmoraRig::SoftHsmToken::run({"openssl", "dgst", "-sha256", "-verify", keys().dir.file("rsa.pub"),
                                          "-signature", token_.file("data.sig"), token_.file("data.bin")})
               .status);
}

TEST_F(ObjectTest, EcPairReadsCurveFromThePublicHalf) {
    const Bytes id{0x0E};
    // The private key needs this public key beside it, since the read below takes the curve from
    // there.
    ASSERT_EQ(0, write(ecPublic("ec", id)));
    ASSERT_EQ(0, write(ecPrivate("ec", id), KVP11_KEY_DERIVE));
    KvXP11Object priv = find(KVP11_OBJ_PRIVATE_KEY, "ec", true);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &priv));
    const auto* k = static_cast<KvXP11PrivateKeyObject*>(priv.data);
    EXPECT_EQ(CKK_EC, k->keyType);
    EXPECT_EQ(p256Params(), bytesOf(k->ecParams));
    // A P-256 point is 65 bytes: a leading 04 and two coordinates of 32. A token may add a DER
    // header, hence at least and not exactly.
    EXPECT_GE(k->ecPoint.length, 65u);
    KvXP11_FreeObject(&priv);
    // A private EC key whose public half is missing.
    ASSERT_EQ(0, write(ecPrivate("lonely", {0x0F})));
    KvXP11Object lonely = find(KVP11_OBJ_PRIVATE_KEY, "lonely", true);
    // The private key itself is there, so 9100 speaks of the public half. The record is left
    // without data, and nothing needs freeing.
    EXPECT_EQ(9100u, KvXP11_ReadObject(&session_, &lonely));
    EXPECT_EQ(nullptr, lonely.data);
    const std::string objects = listed();
    EXPECT_NE(std::string::npos, objects.find("Public Key Object; EC")) << objects;
    EXPECT_NE(std::string::npos, objects.find("EC_PARAMS:  06082a8648ce3d030107")) << objects;
}

TEST_F(ObjectTest, SecretKeysAndDataObjects) {
    KvXP11Object aes = record(KVP11_OBJ_AES, "aes", true);
    static_cast<KvXP11SecretKeyObject*>(aes.data)->value = bytes(Bytes(32, 0x42));
    static_cast<KvXP11SecretKeyObject*>(aes.data)->id = bytes({0xA1});
    // SoftHSM refuses CKA_VALUE_LEN beside the value: written on the retry.
    ASSERT_EQ(0, write(aes, KVP11_KEY_EXTRACTABLE));

    KvXP11Object des = record(KVP11_OBJ_DES, "des", true);
    static_cast<KvXP11SecretKeyObject*>(des.data)->value = bytes(Bytes(8, 0x00));
    ASSERT_EQ(0, write(des, KVP11_KEY_EXTRACTABLE));
    // A session object lasts as long as the session and is not stored on the token.
    // WriteSessionObject leaves the record to the caller, who frees it.
    KvXP11Object sessionDes = record(KVP11_OBJ_DES, "sdes", true);
    static_cast<KvXP11SecretKeyObject*>(sessionDes.data)->value = bytes(Bytes(8, 0x00));
    EXPECT_EQ(0, KvXP11_WriteSessionObject(&session_, &sessionDes, KVP11_KEY_EXTRACTABLE));
    KvXP11_FreeObject(&sessionDes);
    KvXP11Object des2 = record(KVP11_OBJ_DES2, "x", true);
    // Double-length DES is not a type this call accepts, so it fails with 9023.
    EXPECT_EQ(9023, KvXP11_WriteSessionObject(&session_, &des2, 0));
    KvXP11_FreeObject(&des2);

    KvXP11Object hidden = record(KVP11_OBJ_AES, "hidden", true);
    static_cast<KvXP11SecretKeyObject*>(hidden.data)->value = bytes(Bytes(16, 0x24));
    static_cast<KvXP11SecretKeyObject*>(hidden.data)->id = bytes({0xB2});
    // Sensitive and not extractable: the token keeps the value to itself. The read further down
    // still succeeds and returns the ID.
    ASSERT_EQ(0, write(hidden, KVP11_KEY_SENSITIVE));

    KvXP11Object data = record(KVP11_OBJ_DATA, "note", false);
    static_cast<KvXP11DataObject*>(data.data)->value = bytes(kvtest::bytesOf("token data"));
    ASSERT_EQ(0, write(data));

    // The value is what a read should return, which is not in each case what was written.
    struct Expect {
        CK_ULONG type;
        const char* label;
        bool isPrivate;
        Bytes value;
    } cases[] = {{KVP11_OBJ_AES, "aes", true, Bytes(32, 0x42)},
                 {KVP11_OBJ_DES, "des", true, Bytes(8, 0x01)},  // odd parity
                 {KVP11_OBJ_AES, "hidden", true, {}},           // sensitive: ID only
                 {KVP11_OBJ_DATA, "note", false, kvtest::bytesOf("token data")}};
    for (const Expect& e : cases) {
        KvXP11Object o = find(e.type, e.label, e.isPrivate);
        ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &o)) << e.label;
        // Data objects and secret keys keep their value in different structures, so the type
        // decides the cast.
        const KvXP11Bytes& value = e.type == KVP11_OBJ_DATA
                                       ? static_cast<KvXP11DataObject*>(o.data)->value
                                       : static_cast<KvXP11SecretKeyObject*>(o.data)->value;
        EXPECT_EQ(e.value, bytesOf(value)) << e.label;
        KvXP11_FreeObject(&o);
    }
    KvXP11Object sensitive = find(KVP11_OBJ_AES, "hidden", true);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &sensitive));
    EXPECT_EQ(Bytes{0xB2}, bytesOf(static_cast<KvXP11SecretKeyObject*>(sensitive.data)->id));
    KvXP11_FreeObject(&sensitive);
    // One attribute of a record.
    KvXP11Object aesLength = find(KVP11_OBJ_AES, "aes", true);
    ASSERT_EQ(0u, KvXP11_ReadObjectAttribute(&session_, &aesLength, CKA_VALUE_LEN));
    // The attribute's bytes come back in place of the key: the record is now a data object, and a
    // reader must cast its data accordingly.
    EXPECT_EQ(KVP11_OBJ_DATA, aesLength.type);
    EXPECT_EQ(sizeof(CK_ULONG), static_cast<KvXP11DataObject*>(aesLength.data)->value.length);
    KvXP11_FreeObject(&aesLength);
    // 99 is no known type. The label "aes" exists, so 9023 is about the type and not about a
    // missing object.
    KvXP11Object unknown = find(99, "aes", true);
    EXPECT_EQ(9023u, KvXP11_ReadObject(&session_, &unknown));

    const std::string objects = listed();
    // The tool counts in bytes, so 32 matches the value written at the top.
    EXPECT_NE(std::string::npos, objects.find("Secret Key Object; AES length 32")) << objects;
    EXPECT_NE(std::string::npos, objects.find("label:          'note'")) << objects;
}

TEST_F(ObjectTest, CertificateFoundByIdGetsItsLabel) {
    ASSERT_EQ(0, token_
                     .tool({"--write-object", keys().rsaCert, "--type", "cert", "--id", "0a0b", "--label",
                            "outside"})
                     .status);
    // The ID bytes 0A 0B are the ones the tool was given as hex, so this record matches the
    // certificate written from outside.
    KvXP11Object cert = certificate(keys().rsaCert, "", {0x0A, 0x0B});
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &cert));
    // The read copies the label found on the token into the record.
    EXPECT_STREQ("outside", cert.label);
    // The ID that was searched for is gone from the record after the read. A caller that still
    // needs it must keep a copy.
    EXPECT_EQ(nullptr, static_cast<KvXP11CertObject*>(cert.data)->id.data);
    EXPECT_EQ(kvtest::readFile(keys().rsaCert), bytesOf(static_cast<KvXP11CertObject*>(cert.data)->value));
    KvXP11_FreeObject(&cert);
}

TEST_F(ObjectTest, LabelOptionCountsTheNul) {
    // The option acts on writing and on searching alike. Under it "abc" is stored as four bytes,
    // with the closing NUL.
    session_.option = KVP11_OPTION_LABEL_NUL;
    KvXP11Object data = record(KVP11_OBJ_DATA, "abc", false);
    static_cast<KvXP11DataObject*>(data.data)->value = bytes({1});
    ASSERT_EQ(0, write(data));
    KvXP11Object withNul = find(KVP11_OBJ_DATA, "abc", false);
    EXPECT_EQ(0u, KvXP11_ReadObject(&session_, &withNul));
    KvXP11_FreeObject(&withNul);
    session_.option = 0;
    KvXP11Object plain = find(KVP11_OBJ_DATA, "abc", false);
    // Without the option the search is for three bytes. PKCS#11 compares whole values, so the
    // stored four do not match.
    EXPECT_EQ(9100u, KvXP11_ReadObject(&session_, &plain));
}

TEST_F(ObjectTest, ListsByFilter) {
    ASSERT_EQ(0, write(certificate(keys().rsaCert, "c1", {1})));
    ASSERT_EQ(0, write(certificate(keys().ecCert, "c2", {2})));
    ASSERT_EQ(0, write(rsaPrivate("c1", {1})));
    ASSERT_EQ(0, write(ecPublic("c2", {2})));
    ASSERT_EQ(0, write(ecPrivate("c2", {2})));

    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    // A null filter asks for every object, and the logged-in session sees the private ones too:
    // five in all.
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, nullptr, &list, &count));
    EXPECT_EQ(5u, count);
    KvXP11_ReleaseObjectList(list, count);

    KvXP11Object filter{};
    filter.type = KVP11_OBJ_CERTIFICATE;
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    // Type alone narrows the five to the two certificates. This is an ASSERT because the loop goes
    // by count.
    ASSERT_EQ(2u, count);
    for (CK_ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(KVP11_OBJ_CERTIFICATE, list[i].type);
        // The length of "c1" or "c2" without the closing NUL.
        EXPECT_EQ(2u, list[i].labelLength);
        EXPECT_NE(nullptr, static_cast<KvXP11CertObject*>(list[i].data)->value.data);
    }
    KvXP11_ReleaseObjectList(list, count);

    filter.type = KVP11_OBJ_PRIVATE_KEY;
    // Copying the text is enough; the filter's labelLength stays 0. Of the two private keys, "c1"
    // is RSA and "c2" is EC, so one is left.
    strcpy(filter.label, "c2");
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    ASSERT_EQ(1u, count);
    // Listing completes an EC private key just as a single read does, with the curve from its
    // public half.
    EXPECT_EQ(p256Params(), bytesOf(static_cast<KvXP11PrivateKeyObject*>(list[0].data)->ecParams));
    EXPECT_EQ(Bytes{2}, bytesOf(static_cast<KvXP11PrivateKeyObject*>(list[0].data)->id));
    KvXP11_ReleaseObjectList(list, count);

    filter = KvXP11Object{};
    // An empty filter is not the same as none: its type 0 is refused, where a null pointer lists
    // everything.
    EXPECT_EQ(9023u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    filter.type = KVP11_OBJ_AES;
    // Starts at a wrong value to prove that a search without a hit sets the count to 0 and does
    // not leave it as it was.
    count = 7;
    list = nullptr;
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(nullptr, list);

    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    filter.type = KVP11_OBJ_PRIVATE_KEY;
    EXPECT_EQ(9063u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    // The filter was cleared above, so the flag was set by the call itself: a search for private
    // keys counts as private, and that is why the login is required.
    EXPECT_EQ(1, filter.isPrivate);
}

TEST_F(ObjectTest, ListFetchesManyBatches) {
    // Labels run from d0 to d139. A list that stopped after a first batch would come back short of
    // 140.
    for (int i = 0; i < 140; ++i) {
        KvXP11Object data = record(KVP11_OBJ_DATA, "d" + std::to_string(i), false);
        static_cast<KvXP11DataObject*>(data.data)->value = bytes({static_cast<unsigned char>(i)});
        ASSERT_EQ(0, write(data));
    }
    KvXP11Object filter{};
    filter.type = KVP11_OBJ_DATA;
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    EXPECT_EQ(140u, count);
    KvXP11_ReleaseObjectList(list, count);
}

TEST_F(ObjectTest, LongLabelsAreCutAndTerminated) {
    const std::string label(300, 'x');
    kvtest::writeFile(token_.file("long.bin"), "x");
    // The tool stores the full 300 characters, so any cutting is done by our reader.
    ASSERT_EQ(0, token_.tool({"--write-object", "long.bin", "--type", "data", "--label", label}).status);
    KvXP11Object filter{};
    filter.type = KVP11_OBJ_DATA;
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    ASSERT_EQ(1u, count);
    // The label field takes 255 characters and a NUL. strlen finds that NUL, and labelLength gives
    // the cut length, not 300.
    EXPECT_EQ(255u, strlen(list[0].label));
    EXPECT_EQ(255u, list[0].labelLength);
    KvXP11_ReleaseObjectList(list, count);
}

TEST_F(ObjectTest, Deletes) {
    // Two data objects of one label (made from outside): the writer refuses a
    // third, DeleteObject removes both.
    kvtest::writeFile(token_.file("d.bin"), "d");
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(0, token_.tool({"--write-object", "d.bin", "--type", "data", "--label", "twice"}).status);
    KvXP11Object data = record(KVP11_OBJ_DATA, "twice", false);
    // 9102 means several objects already match; a single match gives 9101. The label decides, so
    // the record needs no value.
    EXPECT_EQ(9102, KvXP11_WriteObject(&session_, &data, 0));
    KvXP11_FreeObject(&data);
    KvXP11Object twice = find(KVP11_OBJ_DATA, "twice", false);
    EXPECT_EQ(0, KvXP11_DeleteObject(&session_, &twice));
    // Clearing the handle makes the second call search by label again, and now there is nothing
    // left to find.
    twice.handle = 0;
    EXPECT_EQ(9100, KvXP11_DeleteObject(&session_, &twice));
    EXPECT_EQ(std::string::npos, listed().find("twice"));

    ASSERT_EQ(0, write(certificate(keys().rsaCert, "pair", {7})));
    ASSERT_EQ(0, write(rsaPrivate("pair", {7})));
    // Right label, wrong ID: both have to match, so the key stays.
    KvXP11Object wrongId = rsaPrivate("pair", {8});
    EXPECT_EQ(9100, KvXP11_DeletePrivateKeyObject(&session_, &wrongId));
    KvXP11_FreeObject(&wrongId);
    KvXP11Object noData = find(KVP11_OBJ_PRIVATE_KEY, "pair", true);
    // A record made by find has no data and so no ID to compare. That is refused with 9006 before
    // anything is deleted.
    EXPECT_EQ(9006, KvXP11_DeletePrivateKeyObject(&session_, &noData));
    KvXP11Object key = rsaPrivate("pair", {7});
    EXPECT_EQ(0, KvXP11_DeletePrivateKeyObject(&session_, &key));
    KvXP11_FreeObject(&key);

    // A certificate is matched by serial number too.
    KvXP11Object cert = certificate(keys().rsaCert, "pair", {7});
    // PKCS#11 keeps the serial number in DER form: tag 02, length 1, value 5. Label and ID fit,
    // but the certificate's own number differs.
    static_cast<KvXP11CertObject*>(cert.data)->serialNumber = bytes({0x02, 0x01, 0x05});
    EXPECT_EQ(9100, KvXP11_DeleteCertObject(&session_, &cert));
    KvXP11_FreeObject(&cert);
    // From here on this name hides the fixture's listed() for the rest of the test.
    KvXP11Object listed = find(KVP11_OBJ_CERTIFICATE, "pair", false);
    ASSERT_EQ(0u, KvXP11_ReadObject(&session_, &listed));
    KvXP11Object exact = certificate(keys().rsaCert, "pair", {7});
    // The number is read from the token and copied, so the two records do not share a buffer and
    // both can be freed.
    static_cast<KvXP11CertObject*>(exact.data)->serialNumber =
        bytes(bytesOf(static_cast<KvXP11CertObject*>(listed.data)->serialNumber));
    EXPECT_EQ(0, KvXP11_DeleteCertObject(&session_, &exact));
    KvXP11_FreeObject(&exact);
    // No object has this handle, and the answer is 9036, not the 9100 of a failed search by label.
    EXPECT_EQ(9036, KvXP11_DeleteObjectByID(&session_, 0xFFFF));
    KvXP11_FreeObject(&listed);

    // Private objects stay in a session that is not logged in.
    ASSERT_EQ(0, write(rsaPrivate("kept", {9})));
    ASSERT_EQ(0u, KvXP11_Logout(&session_));
    KvXP11Object kept = find(KVP11_OBJ_PRIVATE_KEY, "kept", true);
    EXPECT_EQ(9063, KvXP11_DeleteObject(&session_, &kept));
}

TEST_F(ObjectTest, DeleteNoCertKeysComparesWholeIds) {
    // 31 certificates: more than a fixed table of 30 would hold.
    for (unsigned char i = 0; i < 31; ++i)
        ASSERT_EQ(0, write(certificate(keys().rsaCert, "cert" + std::to_string(i), {0x10, i})));
    // An EC certificate with a one-byte ID. It still protects the RSA key "matched", because the
    // ID is compared and not the key inside.
    ASSERT_EQ(0, write(certificate(keys().ecCert, "short", {0x01})));
    // Pairs to write, with the outcome expected for both halves. "matched" and "last" have a
    // certificate with their ID, "prefix" and "orphan" have none.
    struct Key {
        const char* label;
        Bytes id;
        bool stays;
    } pairs[] = {{"matched", {0x01}, true},
                 {"prefix", {0x01, 0x02}, false},  // starts like a certificate's ID: no match
                 {"last", {0x10, 30}, true},       // the 31st certificate's key
                 {"spare", {0x03}, true},
                 {"orphan", {0x04}, false}};
    for (const Key& k : pairs) {
        ASSERT_EQ(0, write(rsaPublic(k.label, k.id)));
        ASSERT_EQ(0, write(rsaPrivate(k.label, k.id)));
    }
    // No certificate carries the ID 03 of "spare". That pair stays because its label is the one
    // passed in to be kept.
    EXPECT_EQ(0u, KvXP11_DeleteNoCertRSAKey(&session_, "spare"));
    for (const Key& k : pairs) {
        for (CK_ULONG type : {KVP11_OBJ_PUBLIC_KEY, KVP11_OBJ_PRIVATE_KEY}) {
            KvXP11Object o = find(type, k.label, type == KVP11_OBJ_PRIVATE_KEY);
            // Public and private half share one fate: 0 when the pair stays, 9100 when it was
            // deleted. Label and type in the message tell which of the ten lookups failed.
            EXPECT_EQ(k.stays ? 0u : 9100u, KvXP11_ReadObject(&session_, &o)) << k.label << " " << type;
            KvXP11_FreeObject(&o);
        }
    }
}

}  // namespace
}  // namespace kvtoken
