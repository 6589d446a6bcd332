// Value store: channels and their origins, time-outs on an injected clock, the
// 16-record limit, argument errors and use from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KalmoraValue.h"
#include "Tool.h"

namespace {

// Drives the KalmoraValue store through its C-style calls and checks what comes back as text or as
// an error number. The fixture points the store's clock at fakeNow and empties the store around
// each test, so time passes only when a test calls advanceMinutes. Tests store with
// KalmoraValue_set_value, which answers 0 on success, and fetch through read, which turns the
// returned buffer into a string. The clock value is atomic because the store may ask for the time
// from several threads at once.
std::atomic<time_t> fakeNow{1700000000};
time_t fakeClock() {
    return fakeNow.load();
}

// The value read back, "<null>" when the store answered no text.
std::string read(const char* channel, const char* origin) {
    // The caller owns the returned buffer, so the text is copied out before it is freed.
    char* value = KalmoraValue_get_value(channel, origin);
    if (!value) return "<null>";
    std::string text = value;
    std::free(value);
    return text;
}

class ValueStore : public ::testing::Test {
  protected:
    void SetUp() override {
        // The time goes back to its start because an earlier test may have moved it on.
        fakeNow = 1700000000;
        KalmoraValue_setClock(&fakeClock);
        KalmoraValue_init();
    }
    void TearDown() override {
        KalmoraValue_init();
        KalmoraValue_setClock(nullptr);
    }
    static void advanceMinutes(int minutes) { fakeNow += minutes * 60; }
};

TEST_F(ValueStore, StoredValueReadsBackOnlyForListedOrigins) {
    ASSERT_EQ(0, KalmoraValue_set_value("Login", "*.bank.example; portal.example.org", 0, "token-1"));
    EXPECT_EQ("token-1", read("Login", "https://www.bank.example"));
    EXPECT_EQ("token-1", read("LOGIN", "https://portal.example.org:8443"));

    // The first origin contains an allowed domain but does not end with it. The last row has an
    // origin that Login admits, so only the channel can be the reason for refusal.
    struct {
        const char* channel;
        const char* origin;
    } refused[] = {
        {"Login", "https://bank.example.evil"},
        {"Login", "https://other.example"},
        {"Login", "(null)"},
        {"Login", "not a url"},
        {"Never", "https://www.bank.example"},
    };
    // A refusal is an empty text, so a null answer, read as "<null>", fails here too.
    for (const auto& c : refused) EXPECT_EQ("", read(c.channel, c.origin)) << c.channel << " " << c.origin;
}

TEST_F(ValueStore, EmptyDomainListAdmitsNobody) {
    ASSERT_EQ(0, KalmoraValue_set_value("Open", "*.bank.example", 0, "first"));
    // Shows that this origin was admitted before the list was emptied, so the later refusal comes
    // from the empty list.
    ASSERT_EQ("first", read("Open", "https://a.bank.example"));
    ASSERT_EQ(0, KalmoraValue_set_value("open", "", 0, "second"));
    EXPECT_EQ("", read("Open", "https://a.bank.example"));
}

TEST_F(ValueStore, StoringAgainReplacesListTimeoutAndValue) {
    ASSERT_EQ(0, KalmoraValue_set_value("Chan", "a.example", 1, "old"));
    ASSERT_EQ(0, KalmoraValue_set_value("CHAN", "b.example", 0, "new value with ; and %s"));
    EXPECT_EQ("", read("chan", "https://a.example"));
    // Had the first call's one-minute limit survived, the value would be gone by now.
    advanceMinutes(60);
    EXPECT_EQ("new value with ; and %s", read("chan", "https://b.example"));
}

TEST_F(ValueStore, MissingArguments) {
    EXPECT_EQ(61005, KalmoraValue_set_value(nullptr, "a.example", 0, "v"));
    EXPECT_EQ(61005, KalmoraValue_set_value("c", nullptr, 0, "v"));
    EXPECT_EQ(61005, KalmoraValue_set_value("c", "a.example", 0, nullptr));
    // A negative time-out gets the same error number as a null argument.
    EXPECT_EQ(61005, KalmoraValue_set_value("c", "a.example", -1, "v"));
    EXPECT_EQ("", read(nullptr, "https://a.example"));
    EXPECT_EQ("", read("c", nullptr));
    EXPECT_EQ("", read("c", "https://a.example"));  // nothing was stored
}

TEST_F(ValueStore, TimeoutExpiresAndReadsExtendIt) {
    ASSERT_EQ(0, KalmoraValue_set_value("Short", "a.example", 5, "s"));
    ASSERT_EQ(0, KalmoraValue_set_value("Kept", "a.example", 5, "k"));
    ASSERT_EQ(0, KalmoraValue_set_value("Forever", "a.example", 0, "f"));
    for (int step = 0; step < 3; ++step) {
        // Reads fall at minutes 4, 8 and 12. Kept has a limit of 5, so the second read succeeds
        // only because the first restarted its time.
        advanceMinutes(4);
        EXPECT_EQ("k", read("Kept", "https://a.example")) << "read " << step;
    }
    EXPECT_EQ("", read("Short", "https://a.example"));  // 12 minutes without a read
    // Minute 18 is 6 minutes after the last read of Kept, past its limit of 5.
    advanceMinutes(6);
    EXPECT_EQ("", read("Kept", "https://a.example"));
    advanceMinutes(60 * 24 * 365);
    EXPECT_EQ("f", read("Forever", "https://a.example"));

    // An expired channel keeps its record until it is stored again.
    ASSERT_EQ(0, KalmoraValue_set_value("short", "a.example", 5, "again"));
    EXPECT_EQ("again", read("Short", "https://a.example"));
}

TEST_F(ValueStore, SixteenChannelsThenExpiredOnesAreFreed) {
    for (int i = 0; i < 16; ++i) {
        const std::string channel = "c" + std::to_string(i);
        // Only c3 and c9 can expire; the other 14 records stay taken throughout.
        const int timeout = (i == 3 || i == 9) ? 1 : 0;
        ASSERT_EQ(0, KalmoraValue_set_value(channel.c_str(), "a.example", timeout, "v"));
    }
    EXPECT_EQ(61019, KalmoraValue_set_value("extra", "a.example", 0, "v"));
    advanceMinutes(2);
    EXPECT_EQ("v", read("c0", "https://a.example"));  // never expires, never freed

    // Both expired records are freed; the new channel takes one, a second one still fits.
    ASSERT_EQ(0, KalmoraValue_set_value("extra", "a.example", 0, "e1"));
    EXPECT_EQ("", read("c3", "https://a.example"));
    EXPECT_EQ("", read("c9", "https://a.example"));
    ASSERT_EQ(0, KalmoraValue_set_value("extra2", "a.example", 0, "e2"));
    // Full again: 14 lasting channels plus extra and extra2 make 16.
    EXPECT_EQ(61019, KalmoraValue_set_value("extra3", "a.example", 0, "v"));
    EXPECT_EQ("e1", read("extra", "https://a.example"));
    EXPECT_EQ("e2", read("extra2", "https://a.example"));

    // Storing to a channel that exists needs no free record.
    EXPECT_EQ(0, KalmoraValue_set_value("c15", "a.example", 0, "changed"));
    EXPECT_EQ("changed", read("c15", "https://a.example"));
}

TEST_F(ValueStore, RestartForgetsEverything) {
    ASSERT_EQ(0, KalmoraValue_set_value("Gone", "a.example", 0, "v"));
    KalmoraValue_init();
    EXPECT_EQ("", read("Gone", "https://a.example"));
    ASSERT_EQ(0, KalmoraValue_set_value("Slot", "a.example", 0, "v"));
    KalmoraValue_init(0);
    EXPECT_EQ("", read("Slot", "https://a.example"));
}

// Seven threads (six listeners and the main thread) store and read at once: every read
// gives a whole value that some thread stored, never a mix or a foreign channel's value.
TEST_F(ValueStore, ConcurrentUse) {
    // Each thread takes one channel and all share one more, 8 of the 16 records. Beyond ten
    // threads the numbers gain a second digit and the length check below breaks.
    constexpr int kThreads = 7;
    constexpr int kRounds = 300;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const std::string own = "own" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const std::string value = own + ":" + std::to_string(round);
                if (KalmoraValue_set_value(own.c_str(), "*.example", 0, value.c_str()) != 0) ++wrong;
                // No other thread writes this channel, so the read must match this round's value
                // exactly.
                if (read(own.c_str(), "https://t.example") != value) ++wrong;
                const std::string shared = "shared-" + std::to_string(t);
                if (KalmoraValue_set_value("Shared", "*.example", 1, shared.c_str()) != 0) ++wrong;
                const std::string seen = read("shared", "https://t.example");
                // Another thread may have stored last, so only the prefix and length are compared:
                // "shared-0" to "shared-6" all have 8 characters.
                if (seen.rfind("shared-", 0) != 0 || seen.size() != shared.size()) ++wrong;
            }
        });
    }
    // The threads use wrong by reference, so all must end before it is read or goes out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
