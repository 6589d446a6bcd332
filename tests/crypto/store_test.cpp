/* Trust store and chain checks against a small PKI made with `openssl ca`:
 * root, intermediate, leaves valid, expired, not yet valid and revoked with
 * each reason, a clean, a revoking and a stale CRL. */
#include <openssl/x509.h>

#include <ctime>

#include "KvCryptStore.h"
#include "key_fixtures.h"

using namespace kvtest;

namespace {

/* Leaves of the intermediate and the reason each is revoked with ("" none,
 * null: not revoked). */
struct LeafRow {
    // Serves as the common name and as the base of the .pem file name, so it must be unique.
    const char* name;
    const char* reason;
};
// All these leaves share one key and one request; only name, serial and revocation differ. A new
// row is issued and revoked by the loops in buildPki without further code.
constexpr LeafRow kLeaves[] = {
    {"good", nullptr},
    {"noreason", ""},
    {"unspecified", "unspecified"},
    {"kc", "keyCompromise"},
    {"cac", "CACompromise"},
    {"affiliation", "affiliationChanged"},
    {"superseded", "superseded"},
    {"cessation", "cessationOfOperation"},
    {"hold", "certificateHold"},
    {"remove", "removeFromCRL"},
};

// Throws rather than recording a failure, because each step needs the files of the one before it.
void make(const TempDir& dir, const std::string& args) {
    if (!openssl(dir, args)) throw std::runtime_error("openssl " + args);
}

// One file holds a section for each CA, and -name on the command line picks the one that acts. The
// key identifiers in certificates and CRLs matter because inter and inter2 share a name and can be
// told apart only by key.
std::string caConfig(const TempDir& d) {
    std::string text = "[ca]\ndefault_ca = inter\n";
    for (const char* name : {"root", "inter", "inter2"}) {
        // unique_subject = no lets the root issue two certificates for /CN=Inter. CRLs run for 7
        // days by default, and leaf_ext applies unless a command names ca_ext.
        text += std::string("[") + name + "]\ndir = " + d.file(name) +
                "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir\nserial = $dir/serial\ncrlnumber = "
                "$dir/crlnumber\ncertificate = " +
                d.file(std::string(name) + ".pem") + "\nprivate_key = " + d.file(std::string(name) + ".key") +
                "\ndefault_md = sha256\ndefault_days = 3650\ndefault_crl_days = 7\npolicy = anything\n"
                "unique_subject = no\nx509_extensions = leaf_ext\ncrl_extensions = crl_ext\n";
    }
    return text +
           "[anything]\ncommonName = supplied\n"
           "[leaf_ext]\nbasicConstraints = CA:FALSE\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = "
           "keyid\n"
           "[ca_ext]\nbasicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
           "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n"
           "[crl_ext]\nauthorityKeyIdentifier = keyid\n";
}

/* The PKI, made once per test process. inter2 has inter's name and another key. */
void buildPki(const TempDir& d) {
    // The order of the steps below fixes what each CRL lists, since -gencrl writes the revocations
    // recorded in the index at that moment.
    writeFile(d.file("ca.cnf"), caConfig(d));
    for (const char* name : {"root", "inter", "inter2"}) {
        make(d, std::string("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ") + name + ".key");
        // "openssl ca" expects the index to exist, even when empty.
        run("mkdir -p " + quoted(d.file(name)) + " && touch " +
            quoted(d.file(std::string(name) + "/index.txt")));
        writeFile(d.file(std::string(name) + "/serial"), std::string("1000\n"));
        writeFile(d.file(std::string(name) + "/crlnumber"), std::string("01\n"));
    }
    // One key serves every leaf, so the cases differ only in what the CA wrote.
    make(d, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out leaf.key");
    // Every CA is valid from 2019 on, so past verification times reach the leaves.
    make(d, "req -new -key root.key -subj /CN=Root -out root.csr");
    make(d,
         "ca -batch -config ca.cnf -name root -selfsign -keyfile root.key -extensions ca_ext -startdate "
         "20190101000000Z -in root.csr -out root.pem -notext");
    // Both requests carry the subject /CN=Inter but different keys, which the crl_per_issuer_key
    // cases rely on.
    for (const char* name : {"inter", "inter2"}) {
        make(d, std::string("req -new -key ") + name + ".key -subj /CN=Inter -out " + name + ".csr");
        make(d,
             std::string(
                 "ca -batch -config ca.cnf -name root -extensions ca_ext -startdate 20190101000000Z -in ") +
                 name + ".csr -out " + name + ".pem -notext");
    }
    make(d, "req -new -key leaf.key -subj /CN=Leaf -out leaf.csr");
    // Made before a leaf is revoked, so it stays empty for good and can later stand against
    // inter.crl.
    make(d, "ca -batch -config ca.cnf -name inter -gencrl -out clean.crl");
    make(d, "ca -batch -config ca.cnf -name inter2 -gencrl -out inter2.crl");
    make(d, "ca -batch -config ca.cnf -name root -gencrl -out root.crl");
    // Valid from 1 January 2025: kPast (1 January 2026) falls inside, and 1 June 2024 falls
    // before.
    for (const LeafRow& leaf : kLeaves)
        make(d, std::string("ca -batch -config ca.cnf -name inter -subj /CN=") + leaf.name +
                    " -startdate 20250101000000Z -in leaf.csr -out " + leaf.name + ".pem -notext");
    // The validity is the year 2020, so a check at 1 June 2020 passes and one at the current time
    // gives 5011.
    make(d,
         "ca -batch -config ca.cnf -name inter -subj /CN=expired -startdate 20200101000000Z -enddate "
         "20210101000000Z -in leaf.csr -out expired.pem -notext");
    make(d,
         "ca -batch -config ca.cnf -name inter -subj /CN=future -startdate 20400101000000Z -enddate "
         "20410101000000Z -in leaf.csr -out future.pem -notext");
    // The only leaf of inter2, used to test a revocation one level above the leaf.
    make(d,
         "ca -batch -config ca.cnf -name inter2 -subj /CN=other -startdate 20250101000000Z -in leaf.csr -out "
         "other.pem -notext");
    // A null reason leaves the leaf unrevoked and an empty one revokes it without -crl_reason. The
    // revocation time is that of the run, which is what puts kPast before it.
    for (const LeafRow& leaf : kLeaves) {
        if (!leaf.reason) continue;
        make(d, std::string("ca -config ca.cnf -name inter -revoke ") + leaf.name + ".pem" +
                    (*leaf.reason ? std::string(" -crl_reason ") + leaf.reason : std::string()));
    }
    // Now lists every revoked leaf, unlike clean.crl from the same CA and key.
    make(d, "ca -batch -config ca.cnf -name inter -gencrl -out inter.crl");
    // Has the same entries as inter.crl but a validity window of January 2020.
    make(d,
         "ca -batch -config ca.cnf -name inter -gencrl -crl_lastupdate 20200101000000Z -crl_nextupdate "
         "20200201000000Z -out stale.crl");
    make(d,
         "ca -batch -config ca.cnf -name inter -gencrl -crl_lastupdate 20400101000000Z -crl_nextupdate "
         "20400201000000Z -out future.crl");
    // The root revokes inter2 after root.crl was made: a CRL above the leaf level.
    make(d, "ca -config ca.cnf -name root -revoke inter2.pem -crl_reason superseded");
    // Kept beside root.crl, which was made earlier and does not list inter2.
    make(d, "ca -batch -config ca.cnf -name root -gencrl -out root_revoking.crl");
    // A leaf whose signature no longer verifies.
    make(d, "x509 -in good.pem -outform DER -out good.der");
    // The DER of a certificate ends with the signature value. Flipping a bit of its last byte
    // leaves the structure readable and breaks only the signature.
    Bytes leafDer = readFile(d.file("good.der"));
    leafDer[leafDer.size() - 1] ^= 0x01;
    writeFile(d.file("badsig.der"), leafDer);
    make(d, "x509 -inform DER -in badsig.der -out badsig.pem");
    // A CRL whose signature no longer verifies.
    make(d, "crl -in inter.crl -outform DER -out inter.crl.der");
    Bytes der = readFile(d.file("inter.crl.der"));
    // The fifth byte from the end still lies inside the signature, so the CRL parses and only its
    // check fails.
    der[der.size() - 5] ^= 0x01;
    writeFile(d.file("damaged.crl.der"), der);
    make(d, "crl -inform DER -in damaged.crl.der -out damaged.crl");
}

// Built on first use. If buildPki throws, the static stays uninitialised, so the next call tries
// again. The exit handler, registered only after a successful build, deletes the directory object.
const TempDir& pki() {
    static TempDir* dir = [] {
        auto* made = new TempDir();
        buildPki(*made);
        std::atexit([] { delete dir; });
        return made;
    }();
    return *dir;
}

std::string pem(const std::string& name) {
    return readText(pki().file(name));
}

// Empty text is passed as a null pointer. Tests of bad input give the code they expect as the last
// argument.
Handle store(const std::string& certs, const std::string& crls = "", int expected = 0) {
    KvXCryptHandle* out = nullptr;
    EXPECT_EQ(KvXCrypt_LoadStore(&out, certs.empty() ? nullptr : certs.c_str(),
                                 crls.empty() ? nullptr : crls.c_str()),
              expected);
    return Handle(out);
}

Handle cert(const std::string& name) {
    return load(1, pki().file(name + ".pem"));
}

// Loads the leaf anew on each call, so nothing OpenSSL caches in a certificate object passes from
// one check to the next.
int verify(const std::string& leaf, KvXCryptHandle* storeHandle, int flags, int time = 0) {
    Handle c = cert(leaf);
    return KvXCrypt_VerifyCertChain(c.get(), storeHandle, flags, time);
}

// Midnight UTC as seconds since 1970; timegm ignores the local time zone. For 1 January 2026 the
// fields are 126, 0 and 1, giving 1767225600. The int result limits it to dates before 19 January
// 2038.
int at(int year, int month, int day) {
    std::tm tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    return static_cast<int>(timegm(&tm));
}

TEST(Store, LoadStoreTexts) {
    // Two null texts are accepted and make an empty store.
    Handle empty = store("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, 8);
    // Text without a PEM block is an error, unlike a null text: 5040 for certificates and 5041 for
    // CRLs.
    store("no certificate here", "", 5040);
    store(pem("root.pem"), "no crl here", 5041);
    // Two blocks then other text: both are read.
    Handle two = store(pem("root.pem") + pem("inter.pem") + "trailing words\n");
    // The leaf verifies only if the second block, its issuer, was read as well.
    EXPECT_EQ(verify("good", two.get(), 0), 0);
    // A CRL needs its issuer among the certificates and a good signature.
    store(pem("root.pem"), pem("inter.crl"), 5401);
    store(pem("root.pem") + pem("inter.pem"), pem("damaged.crl"), 5034);
    // A marker that the failing call has to replace with null.
    KvXCryptHandle* out = reinterpret_cast<KvXCryptHandle*>(1);
    EXPECT_EQ(KvXCrypt_LoadStore(nullptr, nullptr, nullptr), 5005);
    EXPECT_EQ(KvXCrypt_LoadStore(&out, "junk", nullptr), 5040);
    EXPECT_EQ(out, nullptr);
}

struct ChainCase {
    const char* name;
    const char* leaf;
    const char* certs; /* ';'-separated files */
    const char* crls;
    // The CRL cases pass 2. The leaf then needs a CRL of its issuer, or the result is 5032.
    // "not_revoked" passes without a root CRL, so a missing one higher up is tolerated, but one
    // that is present counts: root_revoking.crl fails the leaf of inter2 with 5024.
    int flags;
    // Applies to certificate validity and to whether a revocation had happened yet, but not to the
    // age of a CRL. At 15 January 2020 stale.crl is inside its own window and still gives 5030,
    // and inter.crl is accepted at kPast although it was issued later.
    int time; /* 0: now */
    int code;
};
void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.name;
}

// For "root.pem;inter.pem" the separator is at 8, so root.pem is read and start becomes 9. The
// next find returns npos, substr takes the rest and the loop ends. An empty list returns empty
// text, which store() passes as null.
std::string concat(const std::string& names) {
    std::string text;
    std::size_t start = 0;
    while (start < names.size()) {
        const std::size_t end = names.find(';', start);
        text += pem(names.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return text;
}

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, Verifies) {
    const ChainCase& c = GetParam();
    // The texts are joined in the order given, so the reversed rows also test the order in which
    // CRLs are added.
    Handle s = store(concat(c.certs), concat(c.crls));
    ASSERT_TRUE(s);
    EXPECT_EQ(verify(c.leaf, s.get(), c.flags, c.time), c.code);
}

const int kPast = at(2026, 1, 1);  // inside the leaves' validity, before the revocations
// Revocation results follow the CRL reason number: keyCompromise is 1 and gives 5021,
// certificateHold is 6 and gives 5026, removeFromCRL is 8 and gives 5028. A revocation with no
// reason gives 5020, the same as unspecified.
const ChainCase kChains[] = {
    {"valid", "good", "root.pem;inter.pem", "", 0, 0, 0},
    {"expired", "expired", "root.pem;inter.pem", "", 0, 0, 5011},
    {"expired_checked_in_its_time", "expired", "root.pem;inter.pem", "", 0, at(2020, 6, 1), 0},
    {"not_yet_valid", "future", "root.pem;inter.pem", "", 0, 0, 5012},
    {"missing_issuer", "good", "root.pem", "", 0, 0, 5015},
    {"revoked_without_crl_check", "kc", "root.pem;inter.pem", "inter.crl", 0, 0, 0},
    {"no_crl_for_the_leaf", "good", "root.pem;inter.pem", "", 2, 0, 5032},
    {"not_revoked", "good", "root.pem;inter.pem", "inter.crl", 2, 0, 0},
    {"no_reason", "noreason", "root.pem;inter.pem", "inter.crl", 2, 0, 5020},
    {"unspecified", "unspecified", "root.pem;inter.pem", "inter.crl", 2, 0, 5020},
    {"key_compromise", "kc", "root.pem;inter.pem", "inter.crl", 2, 0, 5021},
    {"ca_compromise", "cac", "root.pem;inter.pem", "inter.crl", 2, 0, 5022},
    {"affiliation_changed", "affiliation", "root.pem;inter.pem", "inter.crl", 2, 0, 5023},
    {"superseded", "superseded", "root.pem;inter.pem", "inter.crl", 2, 0, 5024},
    {"cessation_of_operation", "cessation", "root.pem;inter.pem", "inter.crl", 2, 0, 5025},
    {"certificate_hold", "hold", "root.pem;inter.pem", "inter.crl", 2, 0, 5026},
    {"remove_from_crl", "remove", "root.pem;inter.pem", "inter.crl", 2, 0, 5028},
    {"revoked_after_the_time", "kc", "root.pem;inter.pem", "inter.crl", 2, kPast, 0},
    {"stale_crl", "good", "root.pem;inter.pem", "stale.crl", 2, 0, 5030},
    {"crl_not_yet_valid", "good", "root.pem;inter.pem", "future.crl", 2, 0, 5031},
    {"revoked_intermediate", "other", "root.pem;inter2.pem", "root_revoking.crl;inter2.crl", 2, 0, 5024},
    {"revoked_intermediate_without_crl_check", "other", "root.pem;inter2.pem", "root_revoking.crl;inter2.crl",
     0, 0, 0},
    {"leaf_signature_damaged", "badsig", "root.pem;inter.pem", "", 0, 0, 5016},
    {"stale_crl_inside_its_time", "expired", "root.pem;inter.pem", "stale.crl", 2, at(2020, 1, 15), 5030},
    {"self_signed_needs_its_own_crl", "root", "root.pem", "", 2, 0, 5032},
    {"self_signed_with_its_crl", "root", "root.pem", "root.crl", 2, 0, 0},
    // One CRL per issuer key: inter2's clean CRL does not hide inter's revocation.
    {"crl_per_issuer_key", "kc", "root.pem;inter.pem;inter2.pem", "inter.crl;inter2.crl", 2, 0, 5021},
    {"crl_per_issuer_key_reversed", "kc", "root.pem;inter2.pem;inter.pem", "inter2.crl;inter.crl", 2, 0,
     5021},
    {"other_key_of_the_issuer", "other", "root.pem;inter.pem;inter2.pem", "inter.crl;inter2.crl", 2, 0, 0},
};
// The names become part of the test name, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Store, Chain, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.name); });

/* Reasons openssl ca cannot write (privilegeWithdrawn, aACompromise and the
 * unused 7) are reported as a revocation without a reason of its own. */
TEST(Store, RevocationCodeOfEveryReason) {
    // Used only for its serial number; "good" is not revoked in the CRL files, so each match comes
    // from the entry built below.
    Handle leaf = cert("good");
    auto* x509 = static_cast<X509*>(leaf->object);
    struct Row {
        long reason; /* -1: no reasonCode extension */
        // Reasons 0, 1, 6 and 8 map to 4000 plus the number. The others give 23, OpenSSL's plain
        // "certificate revoked", as does an entry without the extension.
        int code;
    } rows[] = {{-1, 23}, {0, 4000}, {1, 4001}, {6, 4006}, {7, 23}, {8, 4008}, {9, 23}, {10, 23}};
    for (const Row& row : rows) {
        // A new CRL for each row, so it holds exactly one entry. It has no issuer or signature,
        // since X509_revoked is tested on the entries alone.
        kvx_ptr<X509_CRL, X509_CRL_free> crl(X509_CRL_new());
        X509_REVOKED* entry = X509_REVOKED_new();
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(x509));
        ASN1_TIME* date = ASN1_TIME_set(nullptr, at(2027, 3, 1));
        // The entry keeps its own copy, so date remains ours for the comparison and is freed
        // afterwards.
        X509_REVOKED_set_revocationDate(entry, date);
        if (row.reason >= 0) {
            ASN1_ENUMERATED* reason = ASN1_ENUMERATED_new();
            ASN1_ENUMERATED_set(reason, row.reason);
            // The extension stores an encoding of the value, so the value is freed right after.
            X509_REVOKED_add1_ext_i2d(entry, NID_crl_reason, reason, 0, 0);
            ASN1_ENUMERATED_free(reason);
        }
        // The CRL takes the entry over, so it is not freed here.
        X509_CRL_add0_revoked(crl.get(), entry);
        const ASN1_TIME* revoked = nullptr;
        EXPECT_EQ(X509_revoked(crl.get(), x509, &revoked), row.code) << row.reason;
        // Points into the CRL's entry, so it is not freed and is valid only while crl lives.
        ASSERT_NE(revoked, nullptr);
        EXPECT_EQ(ASN1_TIME_compare(revoked, date), 0);
        ASN1_TIME_free(date);
    }
    // Without entries the result is 0, and the time output may be null.
    kvx_ptr<X509_CRL, X509_CRL_free> empty(X509_CRL_new());
    EXPECT_EQ(X509_revoked(empty.get(), x509, nullptr), 0);
}

// The one test that keeps a single leaf object through several checks, going from valid to not yet
// valid and back. A result remembered in the certificate or the store would show up in the second
// or third call.
TEST(Store, ChecksDoNotCarryOverBetweenVerificationTimes) {
    Handle s = store(pem("root.pem") + pem("inter.pem"));
    Handle leaf = cert("good");
    EXPECT_EQ(KvXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, kPast), 0);
    // Same certificate object, a time before its notBefore.
    EXPECT_EQ(KvXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, at(2024, 6, 1)), 5012);
    EXPECT_EQ(KvXCrypt_VerifyCertChain(leaf.get(), s.get(), 0, 0), 0);
}

TEST(Store, NewerCrlOfTheSameIssuerKeyReplacesTheOlder) {
    Handle s = store(pem("root.pem") + pem("inter.pem"), pem("inter.crl"));
    EXPECT_EQ(verify("kc", s.get(), 2), 5021);
    Handle clean = load(3, pki().file("clean.crl"));
    // The CRL added last takes the place of the one held for the same issuer key. clean.crl lists
    // nothing, so the leaf that gave 5021 now passes.
    ASSERT_EQ(KvXCrypt_AddCRLToStore(s.get(), clean.get()), 0);
    // On success the store takes the object and leaves the handle empty.
    EXPECT_EQ(clean->object, nullptr);
    EXPECT_EQ(verify("kc", s.get(), 2), 0);
    int crls = 0;
    // Borrowed from the store, so the stack is not freed.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(static_cast<X509_STORE*>(s->object));
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        crls += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_CRL;
    // One, not two: the earlier CRL was removed rather than left beside the new one.
    EXPECT_EQ(crls, 1);

    Handle damaged = load(3, pki().file("damaged.crl"));
    EXPECT_EQ(KvXCrypt_AddCRLToStore(s.get(), damaged.get()), 5034);
    // A refused CRL stays with the caller's handle, which still has to free it.
    EXPECT_NE(damaged->object, nullptr);
    Handle rootOnly = store(pem("root.pem"));
    Handle crl = load(3, pki().file("inter.crl"));
    // The issuer has to be in the store before its CRL is added, because the signature is checked
    // on the way in.
    EXPECT_EQ(KvXCrypt_AddCRLToStore(rootOnly.get(), crl.get()), 5401);
    EXPECT_EQ(KvXCrypt_AddCRLToStore(crl.get(), crl.get()), 5006);
}

TEST(Store, AddCertificateTakesItOnce) {
    Handle s = store(pem("root.pem"));
    EXPECT_EQ(verify("good", s.get(), 0), 5015);
    // The second round adds a duplicate. It also returns 0 and empties the handle, so a caller
    // treats both results alike.
    for (int i = 0; i < 2; ++i) {
        Handle inter = cert("inter");
        EXPECT_EQ(KvXCrypt_AddCertToStore(s.get(), inter.get(), 0), 0);
        EXPECT_EQ(inter->object, nullptr);
    }
    // Root and inter: the duplicate was not stored a second time.
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(static_cast<X509_STORE*>(s->object))), 2);
    // The same store failed with 5015 above, so adding the issuer takes effect even after a
    // verification.
    EXPECT_EQ(verify("good", s.get(), 0), 0);
    Handle leaf = cert("good");
    EXPECT_EQ(KvXCrypt_AddCertToStore(leaf.get(), leaf.get(), 0), 5006);
    EXPECT_EQ(KvXCrypt_AddCertToStore(nullptr, leaf.get(), 0), 5005);
}

// Gives subjects in the one-line form "/CN=good", in chain order. A null stack counts as -1, so
// the loop does not run and the list is empty.
std::vector<std::string> names(STACK_OF(X509) * chain) {
    std::vector<std::string> out;
    for (int i = 0; i < sk_X509_num(chain); ++i) {
        char text[256];
        X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), text, sizeof text);
        out.push_back(text);
    }
    return out;
}

TEST(Store, SignerChainFromTheStore) {
    Handle full = store(pem("root.pem") + pem("inter.pem"));
    Handle noRoot = store(pem("inter.pem"));
    Handle leaf = cert("good");
    auto* x509 = static_cast<X509*>(leaf->object);
    STACK_OF(X509)* chain = nullptr;
    int count = 0;
    // With 0x200 a chain is returned only if it reaches a self-issued certificate. The calls on
    // noRoot show the difference: 0x200 gives success with a null chain, and 0 gives the part that
    // was found.
    ASSERT_EQ(
        kvxCryptGetCertificateChain(static_cast<X509_STORE*>(full->object), x509, 0x200, &chain, &count), 0);
    EXPECT_EQ(names(chain), (std::vector<std::string>{"/CN=good", "/CN=Inter", "/CN=Root"}));
    EXPECT_EQ(count, 3);
    // The very same object, not a copy.
    EXPECT_EQ(kvxCryptGetLeafCert(chain), x509);
    // Frees the stack and the chain's hold on each certificate; leaf stays usable and is passed in
    // again below.
    sk_X509_pop_free(chain, X509_free);

    // Needed because the freed pointer would otherwise still be there when the next call is
    // expected to leave null.
    chain = nullptr;
    EXPECT_EQ(
        kvxCryptGetCertificateChain(static_cast<X509_STORE*>(noRoot->object), x509, 0x200, &chain, nullptr),
        0);
    EXPECT_EQ(chain, nullptr);
    ASSERT_EQ(kvxCryptGetCertificateChain(static_cast<X509_STORE*>(noRoot->object), x509, 0, &chain, nullptr),
              0);
    EXPECT_EQ(names(chain), (std::vector<std::string>{"/CN=good", "/CN=Inter"}));
    sk_X509_pop_free(chain, X509_free);
    // The chain output is required, while the count output may be null, as the calls above show.
    EXPECT_EQ(kvxCryptGetCertificateChain(static_cast<X509_STORE*>(full->object), x509, 0, nullptr, nullptr),
              5005);

    // A self-issued certificate is its own complete chain, listed once.
    Handle root = cert("root");
    ASSERT_EQ(kvxCryptGetCertificateChain(static_cast<X509_STORE*>(full->object),
                                          static_cast<X509*>(root->object), 0x200, &chain, &count),
              0);
    EXPECT_EQ(names(chain), (std::vector<std::string>{"/CN=Root"}));
    EXPECT_EQ(count, 1);
    sk_X509_pop_free(chain, X509_free);
}

TEST(Store, CertificatesThatIssueEachOtherDoNotLoop) {
    // X is issued by Y and Y by X, each signed by the other's key.
    TempDir d;
    make(d, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out x.key");
    make(d, "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out y.key");
    // Both certificates must be able to act as CAs, or a search could stop for that reason rather
    // than at the depth limit.
    const std::string ext = " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign";
    // x0 and y0 are self-signed helpers with the final names and keys. They exist only to sign the
    // other side and never enter the store.
    make(d, "req -x509 -new -key x.key -subj /CN=X -days 30" + ext + " -out x0.pem");
    make(d, "req -x509 -new -key y.key -subj /CN=Y -days 30" + ext + " -out y0.pem");
    writeFile(d.file("ext.cnf"),
              std::string("[v3]\nbasicConstraints=critical,CA:TRUE\nsubjectKeyIdentifier=hash\n"
                          "authorityKeyIdentifier=keyid\n"));
    make(d, "req -new -key x.key -subj /CN=X -out x.csr");
    make(d, "req -new -key y.key -subj /CN=Y -out y.csr");
    // Y's key signs X here and X's key signs Y next, so following issuers goes X, Y, X, Y without
    // reaching a self-issued certificate.
    make(d,
         "x509 -req -in x.csr -CA y0.pem -CAkey y.key -set_serial 5 -days 30 -extfile ext.cnf -extensions v3 "
         "-out x.pem");
    make(d,
         "x509 -req -in y.csr -CA x0.pem -CAkey x.key -set_serial 6 -days 30 -extfile ext.cnf -extensions v3 "
         "-out y.pem");
    const std::string both = readText(d.file("x.pem")) + readText(d.file("y.pem"));
    Handle s = store(both);
    Handle x = load(1, d.file("x.pem"));
    auto* x509Store = static_cast<X509_STORE*>(s->object);
    STACK_OF(X509)* chain = nullptr;
    // No complete chain exists, so the call succeeds with null instead of going round for ever.
    EXPECT_EQ(kvxCryptGetCertificateChain(x509Store, static_cast<X509*>(x->object), 0x200, &chain, nullptr),
              0);
    EXPECT_EQ(chain, nullptr);
    int count = 0;
    ASSERT_EQ(kvxCryptGetCertificateChain(x509Store, static_cast<X509*>(x->object), 0, &chain, &count), 0);
    // The partial chain repeats the two certificates until the depth limit stops it, and the count
    // includes the leaf.
    EXPECT_EQ(count, KVX_CHAIN_MAX_DEPTH);
    sk_X509_pop_free(chain, X509_free);
    // Only failure is required, whichever code OpenSSL's own chain building ends with.
    EXPECT_NE(KvXCrypt_VerifyCertChain(x.get(), s.get(), 0, 0), 0);
}

TEST(Store, LeafOfAStack) {
    Handle root = cert("root");
    Handle inter = cert("inter");
    Handle leaf = cert("good");
    X509* r = static_cast<X509*>(root->object);
    X509* i = static_cast<X509*>(inter->object);
    X509* l = static_cast<X509*>(leaf->object);
    // The leaf is the certificate that issued none of the others, so it has to be found first, in
    // the middle or last, and a null entry has to be passed over.
    const std::vector<std::vector<X509*>> orders = {{r, i, l}, {l, r, i}, {i, l, r}, {r, nullptr, l, i}};
    for (const auto& order : orders) {
        STACK_OF(X509)* stack = sk_X509_new_null();
        for (X509* c : order) sk_X509_push(stack, c);
        EXPECT_EQ(kvxCryptGetLeafCert(stack), l);
        // Frees only the stack, since the certificates belong to the handles above.
        sk_X509_free(stack);
    }
    STACK_OF(X509)* single = sk_X509_new_null();
    sk_X509_push(single, r);
    // A lone certificate is the leaf even when it is self-signed.
    EXPECT_EQ(kvxCryptGetLeafCert(single), r);
    sk_X509_push(single, r);
    // Each of the two entries is the issuer of the other, so neither qualifies and the result is
    // null.
    EXPECT_EQ(kvxCryptGetLeafCert(single), nullptr);
    sk_X509_free(single);
}

}  // namespace
