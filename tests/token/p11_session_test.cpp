// Sessions, login, PIN management and the vendor login paths.
#include <dlfcn.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "TokenTest.h"
#include "kvlog.h"

namespace kvtoken {
namespace {

using SessionTest = TokenTest;

// The layer keeps session_.info.state up to date itself. A refused PIN must leave it at the public
// state, a login moves it to user functions and a logout moves it back.
TEST_F(SessionTest, WrongAndRightPin) {
    EXPECT_EQ(9039u, KvXP11_Login(&session_, "000000"));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, session_.info.state);
    login();
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session_.info.state);
    // This session already holds the login, so even the right PIN answers 9062, the code for 0x100
    // (user already logged in).
    EXPECT_EQ(9062u, KvXP11_Login(&session_, token_.options().userPin.c_str()));
    EXPECT_EQ(0u, KvXP11_Logout(&session_));
    EXPECT_EQ(CKS_RW_PUBLIC_SESSION, session_.info.state);
}

TEST_F(SessionTest, ChangePinThenLoginWithTheNewOne) {
    login();
    // The old PIN is needed twice: for the change, and afterwards to show that it is now refused
    // with 9039.
    const std::string old = token_.options().userPin;
    EXPECT_EQ(0u, KvXP11_ChangePin(&session_, old.c_str(), old.size(), "654321", 6));
    EXPECT_EQ(0u, KvXP11_Logout(&session_));
    EXPECT_EQ(9039u, KvXP11_Login(&session_, old.c_str()));
    EXPECT_EQ(0u, KvXP11_Login(&session_, "654321"));
    // The token itself has the new PIN.
    EXPECT_EQ(0, token_.tool({"--login", "--pin", "654321", "--list-objects"}, false).status);
}

// A second page's session on the same token, as another adapter copy opens it: login state is
// the process's, so the two share one login.
class SharedLoginTest : public TokenTest {
  protected:
    void SetUp() override {
        TokenTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the second context would be set up on a token that is not there.
        if (HasFatalFailure()) return;
        // Same module as the first context, so this is a further initialisation in the same
        // process and still has to answer 0.
        ASSERT_EQ(0u, KvXP11_MTInit(&other_, KalmoraRig::SoftHsmToken::module()));
        ASSERT_TRUE(selectSlot(&other_, token_.options().label));
        ASSERT_EQ(0u, KvXP11_SessionOpen(&other_, &otherSession_));
    }
    // The second session goes before its context, and both before the base fixture's own teardown.
    // A null binding means SetUp stopped before that object was opened, so there is nothing to
    // close.
    void TearDown() override {
        if (otherSession_.binding) KvXP11_SessionClose(&otherSession_);
        if (other_.binding) KvXP11_Final(&other_);
        TokenTest::TearDown();
    }
    // True only if the query itself succeeds and reports a login; a failed query counts as not
    // logged in.
    static bool loggedIn(KvXP11Session& session) {
        CK_BBOOL in = CK_FALSE;
        return KvXP11_GetSessionInfo(&session, &in) == 0 && in == CK_TRUE;
    }

    KvXP11Context other_{};
    KvXP11Session otherSession_{};
};

// Each session holds its own share of the one login. The second session's login therefore answers
// 0, not 9062, and the token is logged out only when the last share is given back.
TEST_F(SharedLoginTest, OneLogoutKeepsTheOtherLogin) {
    const char* pin = token_.options().userPin.c_str();
    login();
    EXPECT_EQ(0u, KvXP11_Login(&otherSession_, pin));
    EXPECT_EQ(0u, KvXP11_Logout(&session_));
    EXPECT_TRUE(loggedIn(otherSession_));
    // A wrong PIN is not taken for the held login, nor does it end it.
    EXPECT_EQ(9066u, KvXP11_Login(&session_, "000000"));
    EXPECT_TRUE(loggedIn(otherSession_));
    // A session that holds no share cannot log the token out from under the other.
    EXPECT_EQ(9063u, KvXP11_Logout(&session_));
    EXPECT_TRUE(loggedIn(otherSession_));
    EXPECT_EQ(0u, KvXP11_Logout(&otherSession_));
    EXPECT_FALSE(loggedIn(otherSession_));
    // With no share left, the wrong PIN is judged by the token again and answers 9039. While the
    // other session held the login, the same PIN on the same session answered 9066.
    EXPECT_EQ(9039u, KvXP11_Login(&session_, "000000"));
}

TEST_F(SharedLoginTest, WrongPinWaitsForAShortLoginToEnd) {
    login();
    // The clock starts before the holder does: its logout comes at least 200 ms later, and
    // the wrong PIN is answered only after that logout.
    const auto start = std::chrono::steady_clock::now();
    // The holder works on session_ while the main thread works on otherSession_, so the two
    // threads meet only inside the layer.
    std::thread holder([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        KvXP11_Logout(&session_);
    });
    // 9039 rather than 9066 shows that the login had ended by the time the PIN was judged; against
    // a login that stays held, OneLogoutKeepsTheOtherLogin expects 9066.
    EXPECT_EQ(9039u, KvXP11_Login(&otherSession_, "000000"));
    // The join comes before session_ is queried below, because the holder's logout may still be
    // writing to it.
    holder.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_FALSE(loggedIn(session_));
}

// Here the share is given back by closing the session, with no call to KvXP11_Logout. The wrong
// PIN at the end answers 9039, so no share was left behind by the closed session.
TEST_F(SharedLoginTest, ClosingTheLastShareLogsOut) {
    login();
    ASSERT_EQ(0u, KvXP11_SessionClose(&session_));
    // The closed session must not look open any more: a set binding is what this fixture's
    // TearDown takes as the sign that a session still needs closing.
    session_.binding = nullptr;
    // The other session is still open, so only our logout ended the login.
    EXPECT_FALSE(loggedIn(otherSession_));
    EXPECT_EQ(9039u, KvXP11_Login(&otherSession_, "000000"));
}

// KvXP11_InitPIN gets the SO PIN together with the new user PIN and needs no SO login beforehand.
// It must not leave one behind either: PKCS#11 refuses a user login while the SO is logged in, and
// the login with 111111 follows directly.
TEST_F(SessionTest, SoOperations) {
    const std::string so = token_.options().soPin;
    EXPECT_EQ(0u, KvXP11_InitPIN(&session_, so.c_str(), static_cast<int>(so.size()), "111111", 6));
    EXPECT_EQ(0u, KvXP11_Login(&session_, "111111"));
    EXPECT_EQ(0u, KvXP11_Logout(&session_));
    EXPECT_EQ(0u, KvXP11_ChangeSoPin(&session_, so.c_str(), so.size(), "87654321", 8));
    // Logging in with the new SO PIN shows that the change reached the token, and the state must
    // now be the SO's, not the user's.
    EXPECT_EQ(0u, KvXP11_SOLogin(&session_, "87654321", 8));
    EXPECT_EQ(CKS_RW_SO_FUNCTIONS, session_.info.state);
}

TEST_F(SessionTest, ReadOnlySessionRefusesWrites) {
    KvXP11Session readOnly{};
    // Flags of 0 leave out CKF_RW_SESSION, so the session is read-only.
    ASSERT_EQ(0u, KvXP11_SessionOpenEx(&context_, &readOnly, 0));
    EXPECT_EQ(0u, readOnly.info.flags & CKF_RW_SESSION);
    KvXP11Object data = record(KVP11_OBJ_DATA, "ro", false);
    static_cast<KvXP11DataObject*>(data.data)->value = bytes({1, 2, 3});
    // 9048 is the code for 0xB5, session read-only. The literal has no u suffix here, unlike the
    // other codes, because the write function returns a signed value.
    EXPECT_EQ(9048, KvXP11_WriteObject(&readOnly, &data, 0));
    KvXP11_FreeObject(&data);
    EXPECT_EQ(0u, KvXP11_SessionClose(&readOnly));
}

// 9023 is the code for 0x54, function not supported. The token module used here offers no staged
// login; the stub module does, and VendorTest runs the full sequence on it.
TEST_F(SessionTest, StagedLoginNeedsTheVendorModule) {
    CK_ULONG k = 0, n = 0;
    EXPECT_EQ(9023u, KvXP11_LoginInit(&session_, &k, &n));
}

TEST_F(SessionTest, TokenFormatSetsLabelAndPins) {
    // PKCS#11 does not let a token be initialised while a session is open on it, so the fixture's
    // session is closed first.
    ASSERT_EQ(0u, KvXP11_SessionClose(&session_));
    session_.binding = nullptr;
    // 9006 is the code for 0x7, bad arguments: a missing SO PIN is refused and the real format
    // below still finds the token as it was.
    EXPECT_EQ(9006u, KvXP11_TokenFormatEx(&context_, nullptr, "123456", "x"));
    // PKCS#11 labels are a fixed 32 bytes. Of these 40 characters the first 32 must be stored and
    // the rest dropped, without an error.
    const std::string label(40, 'L');
    ASSERT_EQ(0u, KvXP11_TokenFormatEx(&context_, token_.options().soPin.c_str(), "222222", label.c_str()));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(0u, KvXP11_GetTokenInfo(&context_, &info));
    // The label field has no terminator, so its length is given explicitly.
    EXPECT_EQ(std::string(32, 'L'), std::string(reinterpret_cast<char*>(info.label), 32));
}

// Zeroed structures have no module bound to them. Each call must see this before it uses a
// function of the module, and answer 9111, the code named KvP11_RTN_LIBRARY_NOT_LOAD.
TEST(Unbound, EveryOperationAnswers9111) {
    KvXP11Session session{};
    KvXP11Context context{};
    EXPECT_EQ(9111u, KvXP11_Login(&session, "123456"));
    EXPECT_EQ(9111u, KvXP11_Logout(&session));
    EXPECT_EQ(9111u, KvXP11_SessionOpen(&context, &session));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(9111u, KvXP11_GetTokenInfo(&context, &info));
    // Starting from -1 shows that the call sets the counter to 0 even when it fails.
    int counter = -1;
    EXPECT_EQ(9111u, KvXP11_GetRetryCounter(&session, KVP11_RETRY_LOW_NIBBLE, &counter));
    EXPECT_EQ(0, counter);
    KvXP11Object object{};
    object.type = KVP11_OBJ_DATA;
    EXPECT_EQ(9111u, KvXP11_ReadObject(&session, &object));
    EXPECT_EQ(9111, KvXP11_DeleteObject(&session, &object));
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    EXPECT_EQ(9111u, KvXP11_GetObjectList(&session, nullptr, &list, &count));
}

/* The stub module: vendor entry points and device-error words. */
class VendorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stub is opened here as well as by the layer. dlopen of a library that is already
        // loaded gives the same copy, so the stub_ functions called through control_ change the
        // state that the layer's calls then meet. This handle also keeps the stub loaded when a
        // test calls KvXP11_Final.
        control_ = dlopen(stubModule(), RTLD_NOW);
        ASSERT_NE(nullptr, control_);
        ASSERT_EQ(0u, KvXP11_MTInit(&context_, stubModule()));
        ASSERT_EQ(0u, KvXP11_SessionOpen(&context_, &session_));
    }
    void TearDown() override {
        KvXP11_SessionClose(&session_);
        KvXP11_Final(&context_);
        // Closed last, after the layer has let go of the session and the module.
        if (control_) dlclose(control_);
    }
    // F must be exactly the signature of the stub's function, since the cast from dlsym gives the
    // compiler nothing to check. A misspelt name gives a null pointer, and the call through it
    // crashes.
    template <class F>
    F control(const char* name) {
        return reinterpret_cast<F>(dlsym(control_, name));
    }
    void* control_ = nullptr;
    KvXP11Context context_{};
    KvXP11Session session_{};
};

// Both counters are cut out of one word. In 0x0500000A the low nibble is A, so 10, and the top
// byte is 05, so 5. A selector that names neither answers 0 and still counts as success.
TEST_F(VendorTest, RetryCountersComeFromTheDeviceErrorWord) {
    control<void (*)(CK_ULONG)>("stub_set_device_error")(0x0500000AUL);
    struct {
        int selector;
        int expected;
    } cases[] = {{KVP11_RETRY_LOW_NIBBLE, 10}, {KVP11_RETRY_TOP_BYTE, 5}, {0x30000, 0}, {0, 0}};
    for (const auto& c : cases) {
        // -1 is no valid result, so an out value that the call leaves alone fails the comparison.
        int out = -1;
        EXPECT_EQ(0u, KvXP11_GetRetryCounter(&session_, c.selector, &out));
        EXPECT_EQ(c.expected, out) << std::hex << c.selector;
    }
}

// Listing repeats the search until it answers 0. The claim of 200 is more than a batch can hold;
// 128 and 1 fit, but they come back on each call, so the list must be given up with an error
// instead of growing without end.
TEST_F(VendorTest, SearchBeyondTheRulesIsRefused) {
    // More than the batch holds, or a search that never answers 0.
    for (CK_ULONG claimed : {200UL, 128UL, 1UL}) {
        control<void (*)(CK_ULONG)>("stub_set_find_answer")(claimed);
        KvXP11Object* list = nullptr;
        CK_ULONG count = 7;
        EXPECT_EQ(unsigned{KVP11_RTN_GENERAL_ERROR}, KvXP11_GetObjectList(&session_, nullptr, &list, &count))
            << claimed;
        EXPECT_EQ(nullptr, list);
        CK_OBJECT_HANDLE handles[KVP11_FIND_BATCH];
        CK_ULONG found = 0;
        // A single find does not need the closing 0, so only the claim of 200 is refused; 128 and
        // 1 are good answers here.
        const CK_ULONG expected = claimed > KVP11_FIND_BATCH ? KVP11_RTN_GENERAL_ERROR : KVP11_RTN_OK;
        EXPECT_EQ(expected, KvXP11_FindObject(&session_, handles, nullptr, 0, &found)) << claimed;
        EXPECT_LE(found, 128u);
    }
    // An answer of 0 ends the search at once: an empty result is a success, and the empty list can
    // go through the normal release.
    control<void (*)(CK_ULONG)>("stub_set_find_answer")(0);
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    EXPECT_EQ(0u, KvXP11_GetObjectList(&session_, nullptr, &list, &count));
    KvXP11_ReleaseObjectList(list, count);
}

// 9040 is the code that both 0xA1 and the vendor value 0x80000008 map to, so callers see a badly
// formed PIN as different from a wrong one, which is 9039.
TEST_F(VendorTest, VendorPinValueIsPinInvalid) {
    EXPECT_EQ(9040u, KvXP11_Login(&session_, "bad-format"));
    EXPECT_EQ(9039u, KvXP11_Login(&session_, "999999"));
}

// Two copies may call the module at once, and a copy's own mutex callbacks would not outlive
// it: the module always gets the system's locking, whatever the caller asked for.
TEST_F(VendorTest, ModuleIsInitialisedForConcurrentUse) {
    // The stub returns the flags it was initialised with and reports through the pointer whether
    // mutex callbacks came along. callbacks starts as true, so the stub must have written the
    // false that is expected.
    auto flags = control<CK_FLAGS (*)(bool*)>("stub_init_flags");
    bool callbacks = true;
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_OS_LOCKING_OK), flags(&callbacks));
    EXPECT_FALSE(callbacks);
    // The module has to be finalised before the next call can initialise it afresh, this time with
    // the caller asking for its own mutex callbacks. The function pointer in flags stays valid
    // because control_ holds the stub loaded.
    KvXP11_SessionClose(&session_);
    KvXP11_Final(&context_);
    ASSERT_EQ(0u, KvXP11_InitEx(&context_, stubModule(), KvXP11_SyncMutex()));
    // Opened again so that TearDown finds a session and a context to close.
    ASSERT_EQ(0u, KvXP11_SessionOpen(&context_, &session_));
    EXPECT_EQ(static_cast<CK_FLAGS>(CKF_OS_LOCKING_OK), flags(&callbacks));
    EXPECT_FALSE(callbacks);
}

// The order is init, one update per share, then final. The stub wants k = 2 of n = 3 shares, and
// left counts what is still needed: 1 after the first share, 0 after the second. Only the final
// call has to bring the session to the user state.
TEST_F(VendorTest, StagedLogin) {
    CK_ULONG k = 0, n = 0, left = 9;
    ASSERT_EQ(0u, KvXP11_LoginInit(&session_, &k, &n));
    EXPECT_EQ(2u, k);
    EXPECT_EQ(3u, n);
    EXPECT_EQ(0u, KvXP11_LoginUpdate(&session_, "share-1", &left));
    EXPECT_EQ(1u, left);
    EXPECT_EQ(0u, KvXP11_LoginUpdate(&session_, "share-2", &left));
    EXPECT_EQ(0u, left);
    EXPECT_EQ(0u, KvXP11_LoginFinal(&session_));
    EXPECT_EQ(CKS_RW_USER_FUNCTIONS, session_.info.state);
}

// The value is allocated for the caller, who releases it with free. A record that does not exist
// is no error: it answers CKR_OK with a null value and length 0, so callers must look at the value
// as well as the result.
TEST_F(VendorTest, RecordObjects) {
    void* value = nullptr;
    CK_ULONG length = 0;
    ASSERT_EQ(CKR_OK, KvXP11_HCAGetRecord(&session_, "HCA", 0, &value, &length));
    ASSERT_NE(nullptr, value);
    EXPECT_EQ(std::string("record-value-0123"), std::string(static_cast<char*>(value), length));
    free(value);
    EXPECT_EQ(CKR_OK, KvXP11_HCAGetRecord(&session_, "none", 0, &value, &length));
    // value still held the freed pointer before this call, so null here means that the call clears
    // it.
    EXPECT_EQ(nullptr, value);
    EXPECT_EQ(0u, length);
    EXPECT_EQ(CKR_BUFFER_TOO_SMALL, KvXP11_HCAGetRecord(&session_, "BIG", 0, &value, &length));
    EXPECT_EQ(nullptr, value);
}

// The outcomes fall into two groups: a missing PIN file answers 9039 like a wrong PIN, while a
// library that cannot be used, or a null library path, answers 9110.
TEST_F(VendorTest, BankLoginLibrary) {
    EXPECT_EQ(0u, KvXP11_BankLogin(&session_, stubModule(), "session.key", "pin.file"));
    EXPECT_EQ(9039u, KvXP11_BankLogin(&session_, stubModule(), "session.key", nullptr));
    EXPECT_EQ(9110u, KvXP11_BankLogin(&session_, "/nonexistent/bank.so", "session.key", "pin.file"));
    EXPECT_EQ(9110u, KvXP11_BankLogin(&session_, noListModule(), "session.key", "pin.file"));
    EXPECT_EQ(9110u, KvXP11_BankLogin(&session_, nullptr, "session.key", "pin.file"));
}

TEST_F(VendorTest, InitLoginStatePassesTheFormatLevel) {
    ASSERT_EQ(0u, KvXP11_InitLoginState(&context_, "12345678"));
    KvXP11TokenConfig config{};
    char label[64];
    // Reads the configuration back from the stub. The label comes separately, into a buffer whose
    // size is passed along.
    control<void (*)(KvXP11TokenConfig*, char*, size_t)>("stub_last_config")(&config, label, sizeof label);
    EXPECT_EQ(1u, config.flag);
    EXPECT_EQ(3u, config.pinFormatLevel);
    EXPECT_STREQ("Ostrel Plus", label);
}

TEST_F(VendorTest, Sm2KeysAreListedAsEc) {
    ASSERT_EQ(0u, KvXP11_Login(&session_, "123456"));
    KvXP11Object filter{};
    // Only the type is set; the other filter fields stay zero, and the one private key is still
    // found.
    filter.type = KVP11_OBJ_PRIVATE_KEY;
    KvXP11Object* list = nullptr;
    CK_ULONG count = 0;
    ASSERT_EQ(0u, KvXP11_GetObjectList(&session_, &filter, &list, &count));
    // These have to be ASSERTs: list[0] and its data are read below and must not be touched if the
    // list is empty.
    ASSERT_EQ(1u, count);
    ASSERT_NE(nullptr, list[0].data);
    const auto* key = static_cast<KvXP11PrivateKeyObject*>(list[0].data);
    EXPECT_EQ(CKK_EC, key->keyType);
    // 65 bytes are an uncompressed point on a 256-bit curve: the byte 0x04 and two coordinates of
    // 32 bytes. Left in its DER octet string it would be 67 bytes.
    EXPECT_EQ(65u, key->ecPoint.length);
    EXPECT_EQ(Bytes({1, 2}), bytesOf(key->id));
    KvXP11_ReleaseObjectList(list, count);
}

TEST_F(VendorTest, PublicKeyMacIsTheValueTail) {
    uint8_t* mac = nullptr;
    ASSERT_EQ(CKR_OK, KvXP11_ReadRSAPublicKeyMAC(&session_, "mac", 0, &mac));
    // The MAC is 8 bytes without a terminator, so the string is built with an explicit length. The
    // caller frees it.
    EXPECT_EQ(std::string("ABCDEFGH"), std::string(reinterpret_cast<char*>(mac), 8));
    free(mac);
    // Too short to hold a MAC.
    mac = nullptr;
    EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, KvXP11_ReadRSAPublicKeyMAC(&session_, "mac-short", 0, &mac));
    EXPECT_EQ(nullptr, mac);
    // An object that is not there answers the layer's own 9100, while the short value above gives
    // a plain PKCS#11 value, so callers of this function have to expect both kinds.
    EXPECT_EQ(9100u, KvXP11_ReadRSAPublicKeyMAC(&session_, "missing", 0, &mac));
}

// No PIN, SO PIN or PIN share reaches the log, whatever the outcome.
TEST(NoPinInLog, LoginPathsLogNoPin) {
    // The token gets PINs fixed here, so the test knows exactly which strings to look for in the
    // log.
    KalmoraRig::SoftHsmToken token({"KalmoraTest", "97531864", "864213"});
    ASSERT_TRUE(token.ready()) << token.why();
    const std::string logFile = token.file("kvlog.log");
    // Logging starts at debug level before the module is loaded, so that initialisation and the
    // session calls are covered too.
    ASSERT_EQ(0, kvlog_initialize(logFile.c_str(), KVLOG_DEBUG));
    KvXP11Context context{};
    ASSERT_EQ(0u, KvXP11_MTInit(&context, KalmoraRig::SoftHsmToken::module()));
    ASSERT_TRUE(selectSlot(&context, "KalmoraTest"));
    KvXP11Session session{};
    ASSERT_EQ(0u, KvXP11_SessionOpen(&context, &session));
    EXPECT_EQ(9039u, KvXP11_Login(&session, "135790"));
    EXPECT_EQ(0u, KvXP11_Login(&session, "864213"));
    EXPECT_EQ(0u, KvXP11_ChangePin(&session, "864213", 6, "246802", 6));
    // The user is still logged in at this point and the change of the SO PIN has to fail; this
    // sends two SO PINs through a failing path.
    EXPECT_NE(0u, KvXP11_ChangeSoPin(&session, "97531864", 8, "11223344", 8));
    KvXP11_SessionClose(&session);
    KvXP11_Final(&context);
    // Logging to the file ends before it is read back.
    kvlog_initialize(nullptr, 0);
    // The log inserts the date into the file name.
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(token.folder()))
        if (entry.is_regular_file() && entry.path().filename().string().rfind("kvlog", 0) == 0)
            log += kvtest::readText(entry.path().string());
    // Without this, an empty or missing log would pass the searches below.
    EXPECT_NE(std::string::npos, log.find("ulErr")) << "the log was written";
    for (const char* pin : {"135790", "864213", "246802", "97531864", "11223344"}) {
        EXPECT_EQ(std::string::npos, log.find(pin)) << pin;
        // Byte dumps would show a PIN as hex: 864213 would appear as 383634323133. Digits are 30
        // to 39 in ASCII, so upper or lower case makes no difference.
        EXPECT_EQ(std::string::npos, log.find(kvtest::hex(kvtest::bytesOf(pin)))) << pin;
    }
}

}  // namespace
}  // namespace kvtoken
