/* The installed adapters as an outside host sees them: the process library loaded first, as
 * the daemon does, then a private copy of each adapter; every name of the export lists the
 * build used is found in the copy itself, and a few are called with answers checked outside
 * (the openssl command, a SoftHSM2 token). */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "IniProfile.h"
#include "KvCryptString.h"
#include "KvP11APIs.h"
#include "KvXCrypt.h"
#include "RigProcess.h"
#include "SoftHsmRig.h"
#include "TempDir.h"

using KalmoraRig::TempDir;

namespace {

std::vector<std::string> namesIn(const char* file) {
    std::vector<std::string> names;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) names.push_back(line);
    return names;
}

/* A private copy of an installed adapter, loaded local, as the daemon loads a session's. */
struct Copy {
    std::string path;
    void* handle = nullptr;
    ~Copy() {
        if (handle) dlclose(handle);
    }
    template <typename F>
    F* get(const char* name) const {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
};

/* The build installed as scripts/run installs it, stripped, and its process library loaded
 * once for the whole test program: the adapters' copies find it by its name, as in the daemon. */
class InstalledAdapters : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        prefix_ = new TempDir("kalmora-exports");
        const KalmoraRig::Command install = KalmoraRig::runCaptured(
            {"cmake", "--install", KALMORA_BINARY_DIR, "--prefix", prefix_->path(), "--strip"}, {}, true);
        ASSERT_EQ(install.status, 0) << install.out;
        process_ = dlopen(prefix_->file("libKalmoraProcess.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(process_, nullptr) << dlerror();
    }
    // The process library stays loaded (it is built -z nodelete); only the folder goes.
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }

    std::unique_ptr<Copy> load(const std::string& adapter) {
        auto copy = std::make_unique<Copy>();
        copy->path = copies_.file(adapter + "-" + std::to_string(++loaded_) + ".so");
        std::filesystem::copy_file(prefix_->file("BankRendwick/" + adapter + ".so"), copy->path);
        // Kept mapped after dlclose: what a copy registers once in OpenSSL's tables is reached
        // only from the copy's data, and the leak check would report it at exit. The daemon's
        // own unloading is measured by bench_daemon's memory figure.
        copy->handle = dlopen(copy->path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        EXPECT_NE(copy->handle, nullptr) << dlerror();
        return copy;
    }

    /* Every name found, and found in the copy itself rather than in another loaded object. */
    static void expectAllExported(const Copy& copy, const char* listFile) {
        const std::vector<std::string> names = namesIn(listFile);
        ASSERT_FALSE(names.empty()) << listFile;
        for (const std::string& name : names) {
            void* symbol = dlsym(copy.handle, name.c_str());
            if (!symbol) {
                ADD_FAILURE() << name << " not exported by " << copy.path;
                continue;
            }
            Dl_info info{};
            ASSERT_NE(dladdr(symbol, &info), 0) << name;
            EXPECT_STREQ(info.dli_fname, copy.path.c_str()) << name;
        }
    }

    static TempDir* prefix_;
    static void* process_;
    TempDir copies_{"kalmora-exports-copies"};
    int loaded_ = 0;
};
TempDir* InstalledAdapters::prefix_ = nullptr;
void* InstalledAdapters::process_ = nullptr;

const char* const kAdapters[] = {"RendwickVOZECryptAdapter", "RendwickWebATMAdapter",
                                 "RendwickKvCryptAdapter"};

std::string opensslOut(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    KalmoraRig::Command run = KalmoraRig::runCaptured(argv);
    while (!run.out.empty() && (run.out.back() == '\n' || run.out.back() == '\r')) run.out.pop_back();
    return run.out;
}

/* A string the copy handed out, released by the same copy. */
std::string taken(const Copy& copy, char* text) {
    std::string out = text ? text : "";
    copy.get<decltype(KvCryptMemFree)>("KvCryptMemFree")(text);
    return out;
}

TEST_F(InstalledAdapters, EveryAdapterExportsTheCryptoApiAndTheIniFunctions) {
    for (const char* adapter : kAdapters) {
        SCOPED_TRACE(adapter);
        const auto copy = load(adapter);
        ASSERT_NE(copy->handle, nullptr);
        expectAllExported(*copy, KALMORA_CRYPTO_EXPORTS_FILE);
        expectAllExported(*copy, KALMORA_INI_EXPORTS_FILE);
    }
}

TEST_F(InstalledAdapters, TheGovernmentCardAdapterExportsTheTokenLayer) {
    const auto copy = load("RendwickVOZECryptAdapter");
    ASSERT_NE(copy->handle, nullptr);
    expectAllExported(*copy, KALMORA_TOKEN_EXPORTS_FILE);
    // The other two carry no token layer.
    for (const char* adapter : {"RendwickWebATMAdapter", "RendwickKvCryptAdapter"}) {
        const auto other = load(adapter);
        EXPECT_EQ(dlsym(other->handle, "KvXP11_Init"), nullptr) << adapter;
    }
}

/* What the adapters use inside but do not offer stays local to each copy. */
TEST_F(InstalledAdapters, InternalFunctionsStayLocal) {
    const char* const internal[] = {"kvbase64_encode",
                                    "kvxCrypt_RSA_sign",
                                    "kvx_pkcs7_encode_rinfo",
                                    "EVP_ResetContext",
                                    "PKCS5_PBKDF2_gen_keyiv",
                                    "kvxCryptPbeWithinBound",
                                    "KvXP11_DoWriteECCPublicKey",
                                    "KvXP11_DoWriteRSAPublicKey"};
    for (const char* adapter : kAdapters) {
        const auto copy = load(adapter);
        ASSERT_NE(copy->handle, nullptr);
        for (const char* name : internal)
            EXPECT_EQ(dlsym(copy->handle, name), nullptr) << adapter << " " << name;
    }
}

/* A digest, a certificate's subject and an INI entry through each copy's exports. */
TEST_F(InstalledAdapters, ExportedCallsAnswerAsOpenssl) {
    TempDir work("kalmora-exports-work");
    const std::string data = work.file("data");
    writeAll(data, "what the page signs, and a little more");
    std::string sha256 = opensslOut({"dgst", "-sha256", "-r", data});
    sha256 = sha256.substr(0, sha256.find(' '));
    for (char& c : sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string cert = work.file("cert.pem");
    ASSERT_EQ(KalmoraRig::runCaptured({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:P-256", "-nodes", "-keyout", work.file("key.pem"),
                                       "-subj", "/CN=Kalmora Exports", "-days", "2", "-out", cert})
                  .status,
              0);
    std::string subject = opensslOut({"x509", "-in", cert, "-noout", "-subject", "-nameopt", "RFC2253"});
    subject = subject.substr(subject.find('=') + 1);
    const std::string text = readAll(data);
    const std::string ini = work.file("settings.ini");

    for (const char* adapter : kAdapters) {
        SCOPED_TRACE(adapter);
        const auto copy = load(adapter);
        ASSERT_NE(copy->handle, nullptr);
        char* out = nullptr;
        ASSERT_EQ(copy->get<decltype(KvCrypt_Hash)>("KvCrypt_Hash")(
                      reinterpret_cast<const unsigned char*>(text.data()), text.size(), 4, &out),
                  0);
        EXPECT_EQ(taken(*copy, out), sha256);
        out = nullptr;
        ASSERT_EQ(copy->get<decltype(KvCrypt_CertGetSubject)>("KvCrypt_CertGetSubject")(readAll(cert).c_str(),
                                                                                        0, &out),
                  0);
        EXPECT_EQ(taken(*copy, out), subject);

        char section[] = "Exports", key[] = "Adapter";
        std::string value = adapter;
        ASSERT_EQ(copy->get<decltype(WriteIniProfileString)>("WriteIniProfileString")(
                      section, key, value.data(), const_cast<char*>(ini.c_str())),
                  0);
        char read[64] = {};
        ASSERT_EQ(copy->get<decltype(GetIniProfileString)>("GetIniProfileString")(section, key, read,
                                                                                  sizeof read, ini.c_str()),
                  0);
        EXPECT_STREQ(read, adapter);
    }
}

/* Each copy's own references bind inside it: an allocator hook set in one copy serves that
 * copy's calls only, never another copy's of the same file. */
int hookCalls = 0;
void* countingAlloc(size_t size) {
    ++hookCalls;
    return calloc(1, size);
}
void* countingRealloc(void* block, size_t size) {
    return realloc(block, size);
}
void plainFree(void* block) {
    free(block);
}

TEST_F(InstalledAdapters, TwoCopiesKeepTheirOwnAllocatorHooks) {
    const auto first = load("RendwickKvCryptAdapter");
    const auto second = load("RendwickKvCryptAdapter");
    ASSERT_NE(first->handle, nullptr);
    ASSERT_NE(second->handle, nullptr);
    first->get<decltype(KvCryptSetMemCallBack)>("KvCryptSetMemCallBack")(countingAlloc, countingRealloc,
                                                                         plainFree);
    const unsigned char data[] = "abc";
    char* out = nullptr;
    ASSERT_EQ(second->get<decltype(KvCrypt_Hash)>("KvCrypt_Hash")(data, 3, 4, &out), 0);
    taken(*second, out);
    EXPECT_EQ(hookCalls, 0);
    out = nullptr;
    ASSERT_EQ(first->get<decltype(KvCrypt_Hash)>("KvCrypt_Hash")(data, 3, 4, &out), 0);
    taken(*first, out);
    EXPECT_GT(hookCalls, 0);
}

/* The token layer through the government-card adapter's exports, on a SoftHSM2 token. */
TEST_F(InstalledAdapters, TokenLayerCallsReachASoftHsmToken) {
    KalmoraRig::SoftHsmToken token;
    ASSERT_TRUE(token.ready()) << token.why();
    const auto copy = load("RendwickVOZECryptAdapter");
    ASSERT_NE(copy->handle, nullptr);
    auto init = copy->get<decltype(KvXP11_Init)>("KvXP11_Init");
    auto setSlot = copy->get<decltype(KvXP11_SetCurrentSlot)>("KvXP11_SetCurrentSlot");
    auto tokenInfo = copy->get<decltype(KvXP11_GetTokenInfo)>("KvXP11_GetTokenInfo");
    auto open = copy->get<decltype(KvXP11_SessionOpen)>("KvXP11_SessionOpen");
    auto login = copy->get<decltype(KvXP11_Login)>("KvXP11_Login");
    auto sessionInfo = copy->get<decltype(KvXP11_GetSessionInfo)>("KvXP11_GetSessionInfo");
    auto close = copy->get<decltype(KvXP11_SessionClose)>("KvXP11_SessionClose");
    auto finalise = copy->get<decltype(KvXP11_Final)>("KvXP11_Final");
    ASSERT_TRUE(init && setSlot && tokenInfo && open && login && sessionInfo && close && finalise);

    KvXP11Context context{};
    ASSERT_EQ(init(&context, KalmoraRig::SoftHsmToken::module()), 0u);
    bool found = false;
    for (CK_ULONG i = 0; i < context.slotCount && !found; ++i) {
        CK_TOKEN_INFO info{};
        ASSERT_EQ(setSlot(&context, i), 0u);
        found = tokenInfo(&context, &info) == 0 &&
                std::string(reinterpret_cast<char*>(info.label),
                            strnlen(reinterpret_cast<char*>(info.label), 32)) == token.options().label;
    }
    ASSERT_TRUE(found);
    KvXP11Session session{};
    ASSERT_EQ(open(&context, &session), 0u);
    EXPECT_NE(login(&session, "000000"), 0u);
    ASSERT_EQ(login(&session, token.options().userPin.c_str()), 0u);
    CK_BBOOL loggedIn = CK_FALSE;
    EXPECT_EQ(sessionInfo(&session, &loggedIn), 0u);
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(close(&session), 0u);
    EXPECT_EQ(finalise(&context), 0u);
}

}  // namespace
