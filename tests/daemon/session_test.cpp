// Page sessions of the running daemon: opening, echo and release, the 32-slot table, the
// adapter tables, name cleaning, version checks, origin binding, refused system calls, the
// value store and the copy folder's safety rules.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "DaemonTest.h"

using KalmoraRig::post;

namespace {

// Sessions opened with this origin are also used below through post without an origin, so those
// tests rely on the helper's default being this same page; another origin would be answered 61012.
constexpr const char* Page = "https://localhost:8443";
// The tests read and prepare this folder on disk themselves, so they must see the same /tmp as the
// daemon.
const std::string Folder = "/tmp/BankRendwickKalmora";

// Counts by the last extension only: a foreign ".so" counts too, a name ending in ".so.1" does
// not. The iterator throws if the folder is missing, so the folder must exist even where a test
// expects 0.
size_t copiesInFolder() {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
        if (entry.path().extension() == ".so") ++count;
    return count;
}

// An echo opening made of common members and the case's own; a failed one answers only its code.
struct OpeningCase {
    // Shown only in failure messages, to tell the cases of one table apart.
    const char* name;
    Members members;
    const char* result;
};

// Sends each case as an opening of its own and releases none, so every case answered "0" leaves a
// session and its copy behind. The callers count the copies afterwards to check that refused
// openings left nothing.
void expectOpenings(const Members& common, const std::vector<OpeningCase>& cases) {
    for (const OpeningCase& c : cases) {
        Members members{{"FunctionName", "KalmoraEcho"}};
        members.insert(members.end(), common.begin(), common.end());
        members.insert(members.end(), c.members.begin(), c.members.end());
        Reply reply = post(json(members));
        EXPECT_EQ(reply.result(), c.result) << c.name << ": " << reply.body;
        // A refusal must carry the code as its single member, so no session id or version goes out
        // with it.
        if (std::string(c.result) != "0") {
            EXPECT_EQ(reply.json.size(), 1u) << c.name << ": " << reply.body;
        }
    }
}

class SessionTest : public DaemonTest {};

// Follows one session from opening to a stale id; each step uses the id of the first reply.
TEST_F(SessionTest, OpenEchoReleaseAndStaleId) {
    Reply opened = post(json(opening("KalmoraEcho")));
    ASSERT_EQ(opened.result(), "0") << opened.body;
    std::string id = opened.json["SessionID"];
    EXPECT_EQ(id.size(), 12u);
    // The id is eight characters and then "_SID", so substr(8) is the last four of the twelve. It
    // would throw on an id shorter than eight.
    EXPECT_EQ(id.substr(8), "_SID");
    EXPECT_EQ(opened.json["ServerVersion"], "1.3.23.1214");
    EXPECT_EQ(opened.json["LibVersion"], "1.2.3.4");
    // The opening named no installer, so the member is left out, not sent empty.
    EXPECT_EQ(opened.json.count("InstallerVersion"), 0u);
    // Read-only before it is loaded, and still deleted at the release.
    struct stat copy {};
    // The copy is named after the library, a dash and the session id, which lets a test find the
    // file of a given session.
    ASSERT_EQ(stat((Folder + "/RendwickKvCryptAdapter-" + id + ".so").c_str(), &copy), 0);
    // The mask drops the file type bits; 0500 is read and execute for the owner and nothing for
    // others.
    EXPECT_EQ(copy.st_mode & 0777, 0500u);

    Reply echo = post(json(onSession(id, "kalmoraecho")));
    EXPECT_EQ(echo.result(), "0");
    EXPECT_EQ(echo.json["LibVersion"], "1.2.3.4");
    EXPECT_EQ(post(json(onSession(id, "Describe", {{"first", "x"}, {"count", "2"}}))).result(), "x,2");

    // A release answers an empty object, without even a result. The folder is counted right after
    // the reply, so the copy has to be gone before the reply is sent.
    Reply released = post(json(onSession(id, "KalmoraRelease")));
    EXPECT_EQ(released.body, "{}");
    EXPECT_EQ(copiesInFolder(), 0u);
    EXPECT_EQ(post(json(onSession(id, "KalmoraEcho"))).result(), "61001");
}

// A killed run leaves its copies; the next start removes those of its own naming, nothing else.
TEST_F(SessionTest, NextStartRemovesCopiesOfAKilledRun) {
    // These sessions are left open so that their copies are still there when the daemon dies.
    for (int i = 0; i < 3; ++i) openSession();
    ASSERT_EQ(copiesInFolder(), 3u);
    // SIGKILL cannot be caught, so the daemon gets no chance to delete its copies as a release
    // would.
    kill(daemon->pid(), SIGKILL);
    daemon->waitExit(10);
    // Each adapter name misses the daemon's own pattern in one point: small letters, seven
    // letters, nine letters, a further suffix, another library. A looser match at start-up would
    // delete one of them.
    std::set<std::string> kept = {"RendwickKvCryptAdapter-abcdefgh_SID.so",
                                  "RendwickKvCryptAdapter-ABCDEFG_SID.so",
                                  "RendwickKvCryptAdapter-ABCDEFGHI_SID.so",
                                  "RendwickKvCryptAdapter-ABCDEFGH_SID.so.1",
                                  "OtherAdapter-ABCDEFGH_SID.so",
                                  "notes.txt"};
    for (const std::string& name : kept) std::ofstream(Folder + "/" + name) << "x";
    // A link of our naming is no copy of ours either.
    std::ofstream("/tmp/linked") << "x";
    // LINK0000 fits the pattern of eight characters, so only its being a link can save this entry.
    // The iterator lists the link by its own name, so its removal would show.
    std::filesystem::create_symlink("/tmp/linked", Folder + "/RendwickKvCryptAdapter-LINK0000_SID.so");
    kept.insert("RendwickKvCryptAdapter-LINK0000_SID.so");

    ASSERT_TRUE(daemon->start()) << daemon->output();
    const std::string id = openSession();
    // Comparing whole sets catches both mistakes: a copy of the killed run left behind and a
    // foreign file deleted. The new session's own copy has to be added to the expected names
    // first.
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(Folder))
        left.insert(entry.path().filename());
    kept.insert("RendwickKvCryptAdapter-" + id + ".so");
    EXPECT_EQ(left, kept);
}

// Three kinds of request that must not take a slot: one without a function, one with an unknown id
// and a release without a session. The final count of 0 covers them all.
TEST_F(SessionTest, RequestsThatOpenNothing) {
    // No function name: only the code, no session id.
    Reply missing = post(json({{"LibDir", "Rendwick"}, {"ComName", "RendwickKvCryptAdapter"}}));
    EXPECT_EQ(missing.json.size(), 1u) << missing.body;
    EXPECT_EQ(missing.result(), "61005");
    // The id has the right form but was never given out; it gets the same 61001 as a released one.
    EXPECT_EQ(post(json(onSession("ABCDEFGH_SID", "KalmoraEcho"))).result(), "61001");
    // A release without a session answers a fresh id that no slot holds.
    Reply release = post(json(opening("KalmoraRelease")));
    EXPECT_EQ(release.json.size(), 1u) << release.body;
    EXPECT_EQ(release.json["SessionID"].size(), 12u);
    EXPECT_EQ(copiesInFolder(), 0u);
}

// Eviction goes by the time of opening, not of last use. After the Counter call, a table ordered
// by last use would drop ids[1]; here ids[0] has to go.
TEST_F(SessionTest, ThirtyThirdSessionEvictsTheEarliestOpened) {
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(openSession());
    // Using the first session does not make it younger.
    EXPECT_EQ(post(json(onSession(ids[0], "Counter"))).result(), "1");
    std::string newest = openSession();
    EXPECT_EQ(post(json(onSession(ids[0], "KalmoraEcho"))).result(), "61001");
    // The second oldest, the last of the first 32 and the new session all live on, so one opening
    // evicts one session.
    for (const std::string& id : {ids[1], ids[31], newest})
        EXPECT_EQ(post(json(onSession(id, "KalmoraEcho"))).result(), "0") << id;
    // 33 sessions were opened and one was evicted with its copy, which leaves 32.
    EXPECT_EQ(copiesInFolder(), 32u);
}

// With ids[0] busy, the new session has to take the slot of ids[1], the earliest one that is idle.
TEST_F(SessionTest, EvictionPassesOverASessionInACall) {
    std::vector<std::string> ids;
    for (int i = 0; i < 32; ++i) ids.push_back(openSession());
    // The earliest session is in a call (on another listener) while the table overflows.
    auto busy = std::async(std::launch::async, [&] {
        // The call goes to port 54530 because a listener has one thread: on the port of the
        // opening below, that opening would wait until the sleep was over and the overflow would
        // meet an idle session.
        return post(json(onSession(ids[0], "Sleep", {{"ms", "1500"}})), Page, {}, 54530);
    });
    // Gives the call time to reach the adapter. It must stay well below the 1500 ms sleep, so that
    // the next opening falls inside the call, with about a second to spare.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    openSession();
    EXPECT_EQ(busy.get().result(), "0");
    // A count of 1 shows the session still answers after its call, with its adapter at its first
    // Counter call.
    EXPECT_EQ(post(json(onSession(ids[0], "Counter"))).result(), "1");
    EXPECT_EQ(post(json(onSession(ids[1], "KalmoraEcho"))).result(), "61001");
}

// Close and release are still answered "{}" in browser mode, so the reply alone does not tell
// whether the session ended. The echo after them does.
TEST_F(SessionTest, BrowserModeSurvivesCloseButNotForcedRelease) {
    std::string browser = openSession(Page, {{"KalmoraMode", "1"}});
    for (const char* name : {"KalmoraClose", "KalmoraRelease"})
        EXPECT_EQ(post(json(onSession(browser, name))).body, "{}") << name;
    EXPECT_EQ(post(json(onSession(browser, "KalmoraEcho"))).result(), "0");
    EXPECT_EQ(post(json(onSession(browser, "KalmoraForceRelease"))).body, "{}");
    EXPECT_EQ(post(json(onSession(browser, "KalmoraEcho"))).result(), "61001");

    // Browser mode needs an echo opening: any other opening function is in mode 0.
    Reply opened = post(json(opening("Counter", {{"KalmoraMode", "1"}})));
    // The opening runs its function at once, so this "1" is the counter's first value and not an
    // error code.
    ASSERT_EQ(opened.result(), "1");
    post(json(onSession(opened.json["SessionID"], "KalmoraClose")));
    EXPECT_EQ(post(json(onSession(opened.json["SessionID"], "KalmoraEcho"))).result(), "61001");
}

// The daemon's own names are matched ignoring case: each spelled otherwise keeps its effect
// and never reaches the adapter (whose echo would carry no "ServerVersion").
TEST_F(SessionTest, OwnFunctionsMatchIgnoringCase) {
    // Each of these names ends the session, so each needs a fresh one; the 61001 afterwards shows
    // that the call took effect and was not just answered.
    for (const char* name : {"kalmoraforcerelease", "KALMORARELEASE", "kalmoraClose"}) {
        const std::string id = openSession();
        EXPECT_EQ(post(json(onSession(id, name))).body, "{}") << name;
        EXPECT_EQ(post(json(onSession(id, "KalmoraEcho"))).result(), "61001") << name;
    }
    const std::string id = openSession();
    for (const char* name : {"ECHO", "kalmoraecho"}) {
        Reply echo = post(json(onSession(id, name)));
        EXPECT_EQ(echo.result(), "0") << name;
        EXPECT_EQ(echo.json["ServerVersion"], "1.3.23.1214") << name;
    }
    Reply stored = post(
        json(onSession(id, "SETKALMORAVALUE",
                       {{"channel", "c"}, {"domain_list", "localhost"}, {"timeout", "1"}, {"value", "v"}})));
    EXPECT_EQ(stored.result(), "0") << stored.body;
    // The function name is in yet another spelling than the one that stored the value, and both
    // reach the same store.
    EXPECT_EQ(post(json(onSession(id, "getkalmoraVALUE", {{"channel", "c"}}))).result(), "v");
}

// Adapter selection: the path-id rows, the allowed pairs and the cleaning of names.
class AdapterTableTest : public DaemonTest {
  protected:
    // Installs two adapters, each under the folder and library name that a page would give as
    // LibDir and ComName.
    Daemon::Options options() override {
        Daemon::Options o;
        o.adapters = {{"Rendwick", "RendwickKvCryptAdapter"}, {"BankRendwick", "RendwickWebATMAdapter"}};
        return o;
    }
};

// A known path id decides alone, so the nonsense pair beside it is ignored; an unknown one falls
// back to the pair. 61009 means that no allowed adapter was chosen, 61902 that an allowed one
// could not be used. Cleaning drops stray characters from a name, but "../Rendwick" must not be
// cleaned into "Rendwick" and accepted.
TEST_F(AdapterTableTest, PathIdAndPairsChooseTheLibrary) {
    expectOpenings(
        {{"minServerVersion", "1.3.23.1214"}},
        {
            {"path id in lower case", {{"PathID", "3eaf68ad07af476d8b19b6cb70026a31"}}, "0"},
            {"path id wins over the pair",
             {{"PathID", "3EAF68AD07AF476D8B19B6CB70026A31"}, {"LibDir", "x"}, {"ComName", "y"}},
             "0"},
            {"unknown path id, allowed pair",
             {{"PathID", "00000000000000000000000000000000"},
              {"LibDir", "Rendwick"},
              {"ComName", "RendwickKvCryptAdapter"}},
             "0"},
            {"unknown path id, other pair",
             {{"PathID", "00000000000000000000000000000000"},
              {"LibDir", "Lib"},
              {"ComName", "RendwickKvCryptAdapter"}},
             "61009"},
            {"pair in other letter case",
             {{"LibDir", "RENDWICK"}, {"ComName", "rendwickkvcryptadapter"}},
             "0"},
            {"folder leading out",
             {{"LibDir", "../Rendwick"}, {"ComName", "RendwickKvCryptAdapter"}},
             "61009"},
            {"folder of two dots", {{"LibDir", ".."}, {"ComName", "RendwickKvCryptAdapter"}}, "61009"},
            {"name with removed characters",
             {{"LibDir", "Rend\\\\wick"}, {"ComName", "Rendwick;KvCrypt$Adapter"}},
             "0"},
            {"no path information", {}, "61009"},
            {"allowed row without a library", {{"PathID", "A53955F5AC6E42209FE279A16152875F"}}, "61902"},
        });
    // Five of the ten cases are answered "0", and each of those sessions is still open with its
    // copy.
    EXPECT_EQ(copiesInFolder(), 5u);
}

class VersionTest : public DaemonTest {};

// Versions compare component by component from the left: 1.2.99.9999 is older than 1.3.23.1214,
// because 2 against 3 settles it before 99 is looked at. The server version must be given with all
// four components, while the adapter version may be missing or empty.
TEST_F(VersionTest, PageRequirementsAndInstallerFile) {
    expectOpenings(
        {{"LibDir", "Rendwick"}, {"ComName", "RendwickKvCryptAdapter"}},
        {
            {"same server version", {{"minServerVersion", "1.3.23.1214"}}, "0"},
            {"older server version required", {{"minServerVersion", "1.2.99.9999"}}, "0"},
            {"newer server version required", {{"minServerVersion", "1.3.23.1215"}}, "61203"},
            {"three components", {{"minServerVersion", "1.3.23"}}, "61203"},
            {"no server version", {}, "61203"},
            {"adapter new enough", {{"minServerVersion", "1.3.23.1214"}, {"minLibVersion", "1.2.3.4"}}, "0"},
            {"adapter too old", {{"minServerVersion", "1.3.23.1214"}, {"minLibVersion", "1.2.3.5"}}, "61204"},
            {"empty adapter version required",
             {{"minServerVersion", "1.3.23.1214"}, {"minLibVersion", ""}},
             "0"},
        });
    // The four cases answered "0" keep their copies; the adapter refused as too old with 61204
    // leaves none.
    EXPECT_EQ(copiesInFolder(), 4u);

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // opening asks for it. The slash in "Bank/Setup" is dropped from the name, which leads to
    // BankSetupVersion.txt in the daemon's folder.
    std::ofstream(daemon->folder() + "/BankSetupVersion.txt") << "2.0.1";
    Reply withFile = post(json(opening("KalmoraEcho", {{"InstallerName", "Bank/Setup"}})));
    EXPECT_EQ(withFile.json["InstallerVersion"], "2.0.1") << withFile.body;
    // The echo names no installer, so the session must remember what its opening asked for.
    EXPECT_EQ(post(json(onSession(withFile.json["SessionID"], "Echo"))).json["InstallerVersion"], "2.0.1");
    // A missing version file is no error: the opening succeeds and just leaves the member out.
    Reply missing = post(json(opening("KalmoraEcho", {{"InstallerName", "Missing"}})));
    EXPECT_EQ(missing.result(), "0");
    EXPECT_EQ(missing.json.count("InstallerVersion"), 0u);
}

// Adapters that load but cannot be brought up: the opening is refused with its code and
// leaves no copy behind.
struct BrokenAdapter {
    // Becomes the end of the generated test's name, so it may hold only letters, digits and
    // underscores and must be unique in the list.
    const char* name;
    const char* file;     // the library installed as the adapter, or nullptr for the test adapter
    const char* setting;  // a setting of the daemon, or nullptr
    const char* result;
};

class BrokenAdapterTest : public DaemonTest, public testing::WithParamInterface<BrokenAdapter> {
  protected:
    // The parameter is already set when a fixture is constructed, so GetParam can be used here. A
    // null field keeps the default and must not be handed on as a string.
    Daemon::Options options() override {
        Daemon::Options o;
        if (GetParam().file) o.adapterFile = GetParam().file;
        if (GetParam().setting) o.environment = {GetParam().setting};
        return o;
    }
};

// The second opening must give the same code as the first, so a failed start of the adapter may
// leave no half-made session or library that changes the next attempt.
TEST_P(BrokenAdapterTest, OpeningIsRefusedAndLeavesNoCopy) {
    Reply reply = post(json(opening("KalmoraEcho")));
    EXPECT_EQ(reply.result(), GetParam().result) << reply.body;
    EXPECT_EQ(reply.json.size(), 1u) << reply.body;
    EXPECT_EQ(copiesInFolder(), 0u);
    // The daemon goes on serving: a later opening is refused the same way, not crashed into.
    EXPECT_EQ(post(json(opening("KalmoraEcho"))).result(), GetParam().result);
}

// An empty version is refused with 61902, while a version that is itself an error code is passed
// on as the result, here 61005. The last argument names each test after its case, as in
// OpeningIsRefusedAndLeavesNoCopy/empty_version.
INSTANTIATE_TEST_SUITE_P(
    Session, BrokenAdapterTest,
    testing::Values(BrokenAdapter{"no_entry_points", KALMORA_NO_ENTRY_LIBRARY, nullptr, "61906"},
                    BrokenAdapter{"empty_version", nullptr, "KALMORA_TEST_ADAPTER_VERSION=", "61902"},
                    BrokenAdapter{"version_is_an_error", nullptr, "KALMORA_TEST_ADAPTER_VERSION=61005",
                                  "61005"}),
    [](const testing::TestParamInfo<BrokenAdapter>& info) { return std::string(info.param.name); });

// The counter lives in the loaded library, and loading the same file twice would give both
// sessions one counter. With separate copies, a counts 1, 2 while b starts at 1, and releasing a
// leaves b to go on to 2.
TEST_F(SessionTest, EachSessionHasItsOwnAdapterCopy) {
    std::string a = openSession();
    std::string b = openSession();
    EXPECT_EQ(post(json(onSession(a, "Counter"))).result(), "1");
    EXPECT_EQ(post(json(onSession(a, "Counter"))).result(), "2");
    EXPECT_EQ(post(json(onSession(b, "Counter"))).result(), "1");
    post(json(onSession(a, "KalmoraRelease")));
    EXPECT_EQ(post(json(onSession(b, "Counter"))).result(), "2");
}

// The same host on another port is already another origin. The check comes before the function is
// looked at, so the daemon's own functions, a forced release included, are refused like the
// adapter's.
TEST_F(SessionTest, SessionBelongsToTheOriginThatOpenedIt) {
    std::string id = openSession(Page);
    for (const char* other : {"https://localhost:9443", "https://evil.example", "(null)"}) {
        for (const char* name : {"Counter", "KalmoraForceRelease", "KalmoraEcho", "getKalmoraValue"})
            EXPECT_EQ(post(json(onSession(id, name, {{"channel", "c"}})), other).result(), "61012")
                << other << name;
    }
    // Still the first count: none of the refused Counter calls reached the adapter, and no forced
    // release ended the session.
    EXPECT_EQ(post(json(onSession(id, "Counter")), Page).result(), "1");
}

TEST_F(SessionTest, SystemCallsAreNotForwarded) {
    std::string id = openSession();
    struct Case {
        const char* name;
        Members members;
    };
    // A system call can be asked for by name in any letter case or by a negative index. The index
    // counts even beside a harmless function name, and "-1x" is refused though it is not a clean
    // number.
    const std::vector<Case> cases{
        {"release by name", {{"FunctionName", "Kalmora_Release"}}},
        {"unlock by name, other case", {{"FunctionName", "kalmora_UNLOCK"}, {"url", Page}}},
        {"version by name", {{"FunctionName", "Kalmora_GetVersion"}}},
        {"release by index", {{"FunctionName", "Counter"}, {"KalmoraFunctionIndex", "-3"}}},
        {"index with trailing text", {{"FunctionName", "Counter"}, {"KalmoraFunctionIndex", "-1x"}}},
    };
    for (const Case& c : cases) {
        // Built by hand because onSession puts in a function name of its own, and each case brings
        // its own.
        Members members{{"SessionId", id}};
        members.insert(members.end(), c.members.begin(), c.members.end());
        EXPECT_EQ(post(json(members)).result(), "61005") << c.name;
        // Also when it opens the session: the adapter never sees it.
        Members open = opening("x");
        // Drops the placeholder function "x", leaving the case's FunctionName as the only one.
        // This relies on opening putting the function name first.
        open.erase(open.begin());
        open.insert(open.end(), c.members.begin(), c.members.end());
        EXPECT_EQ(post(json(open)).result(), "61005") << c.name;
    }
    // The adapter was neither released nor called.
    EXPECT_EQ(post(json(onSession(id, "Counter"))).result(), "1");
}

// The store is shared by all sessions, and the order of the steps matters: it is filled to exactly
// 16 channels, so an added or dropped successful set of a new channel shifts the point where 61019
// comes.
TEST_F(SessionTest, ValueStoreAcrossSessionsAndOrigins) {
    std::string writer = openSession(Page);
    std::string reader = openSession("https://localhost:9443");
    // Writes through the first page's session with timeout 0; the reads come mostly from the other
    // page.
    auto set = [&](const std::string& channel, const std::string& value,
                   const std::string& domains = "localhost") {
        return post(
                   json(onSession(
                       writer, "setKalmoraValue",
                       {{"channel", channel}, {"domain_list", domains}, {"timeout", "0"}, {"value", value}})))
            .result();
    };
    // Written as "handover" and read as "HANDOVER": channel names ignore case.
    EXPECT_EQ(set("handover", "secret text"), "0");
    EXPECT_EQ(
        post(json(onSession(reader, "getKalmoraValue", {{"channel", "HANDOVER"}})), "https://localhost:9443")
            .result(),
        "secret text");
    EXPECT_EQ(
        post(json(onSession(reader, "getKalmoraValue", {{"channel", "never"}})), "https://localhost:9443")
            .result(),
        "");
    // The channel is stored, but its domain list does not cover localhost. The reader gets the
    // same empty result as for a channel never set, so it cannot tell the two apart.
    EXPECT_EQ(set("other", "x", "bank.example"), "0");
    EXPECT_EQ(
        post(json(onSession(reader, "getKalmoraValue", {{"channel", "other"}})), "https://localhost:9443")
            .result(),
        "");
    // Without a domain list and a timeout nothing is stored, so this call takes none of the 16
    // places.
    EXPECT_EQ(post(json(onSession(writer, "setKalmoraValue", {{"channel", "c"}, {"value", "v"}}))).result(),
              "61005");
    EXPECT_EQ(post(json(onSession(writer, "getKalmoraValue"))).result(), "61005");
    // "handover" and "other" are already stored; the 14 channels numbered 2 to 15 bring the store
    // to 16.
    for (int i = 2; i < 16; ++i) EXPECT_EQ(set("channel" + std::to_string(i), "v"), "0") << i;
    EXPECT_EQ(set("seventeenth", "v"), "61019");
    // A full store still takes a new value for a channel it holds, and the other spelling finds
    // the existing entry instead of needing a seventeenth.
    EXPECT_EQ(set("HandOver", "replaced"), "0");
    EXPECT_EQ(post(json(onSession(writer, "getKalmoraValue", {{"channel", "handover"}}))).result(),
              "replaced");
}

// The value store reads the wall clock.
class ValueExpiryTest : public FakedClockTest {};

// Timeouts are in minutes and the clock offsets count from the start, not from each other. The
// read at 4 moves the end from 5 to 9, the read at 8 moves it to 13, and the read at 14 comes too
// late. Without the extension the read at 8 would already fail.
TEST_F(ValueExpiryTest, ReadsExtendATimeoutUntilOneComesTooLate) {
    std::string id = openSession();
    auto set = [&](const char* channel, const char* timeout) {
        return post(json(onSession(id, "setKalmoraValue",
                                   {{"channel", channel},
                                    {"domain_list", "localhost"},
                                    {"timeout", timeout},
                                    {"value", channel}})))
            .result();
    };
    auto get = [&](const char* channel) {
        return post(json(onSession(id, "getKalmoraValue", {{"channel", channel}}))).result();
    };
    ASSERT_EQ(set("five", "5"), "0");
    ASSERT_EQ(set("forever", "0"), "0");
    setClock("+4m");
    EXPECT_EQ(get("five"), "five");
    setClock("+8m");
    EXPECT_EQ(get("five"), "five");
    setClock("+14m");
    EXPECT_EQ(get("five"), "");
    EXPECT_EQ(get("forever"), "forever");
}

// A copy folder that someone else prepared: no copies, no log INI, one shared instance.
class UnsafeFolderTest : public DaemonTest {
  protected:
    // The chmod is needed because mkdir's mode is cut by the umask: with 022 the folder would come
    // out as 0755, which others cannot write to, and the case would not arise.
    void prepare() override {
        mkdir(Folder.c_str(), 0777);
        chmod(Folder.c_str(), 0777);
        std::ofstream(Folder + "/BankRendwickKalmora.ini")
            << "[BankRendwickKalmora]\nLog File=/tmp/steered.log\nLog Level=5\n";
    }
};

// Without copies both sessions use one loaded library, so the counter runs on across them: 1 for
// a, 2 for b, and 3 for b after a's release. The steps build on each other and cannot be
// reordered.
TEST_F(UnsafeFolderTest, SessionsShareTheInstalledLibrary) {
    // Checked before any adapter runs: adapters read the log settings on their own.
    std::string started = daemon->output();
    EXPECT_NE(started.find("group or others may write to it"), std::string::npos);
    EXPECT_EQ(started.find("Log search path"), std::string::npos) << started;
    std::string a = openSession();
    std::string b = openSession();
    EXPECT_EQ(copiesInFolder(), 0u);
    EXPECT_EQ(post(json(onSession(a, "Counter"))).result(), "1");
    EXPECT_EQ(post(json(onSession(b, "Counter"))).result(), "2");
    // The release call goes out only with the last session of the shared instance.
    post(json(onSession(a, "KalmoraRelease")));
    EXPECT_EQ(post(json(onSession(b, "Counter"))).result(), "3");
    // An instance unlocked for one origin is not handed to another.
    EXPECT_EQ(post(json(opening("KalmoraEcho")), "https://localhost:9443").result(), "61902");
    post(json(onSession(b, "KalmoraRelease")));
    // After the last release the library starts anew, so another origin may open it and counts
    // from 1.
    EXPECT_EQ(post(json(opening("Counter")), "https://localhost:9443").result(), "1");
    // The loaded adapters did not take their log settings from the planted INI either.
    EXPECT_NE(daemon->output().find("[KalmoraTestAdapter][Warning] Log INI not read, folder unsafe: "),
              std::string::npos);
    EXPECT_EQ(daemon->output().find("Log search path"), std::string::npos);
    // Looks for the start of the name, since a log file gets more text after "steered" than the
    // INI gives.
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        EXPECT_NE(entry.path().filename().string().rfind("steered", 0), 0u) << entry.path();
}

class LinkedFolderTest : public DaemonTest {
  protected:
    // The target is private to its owner, so the link itself is the only reason left to refuse the
    // folder.
    void prepare() override {
        std::filesystem::create_directory("/tmp/elsewhere");
        chmod("/tmp/elsewhere", 0700);
        std::filesystem::create_directory_symlink("/tmp/elsewhere", Folder);
    }
};

// An empty target shows that no copy was written through the link; the session still works, on the
// installed library.
TEST_F(LinkedFolderTest, LinkIsNotUsedAsCopyFolder) {
    EXPECT_NE(daemon->output().find("it is a link"), std::string::npos);
    std::string id = openSession();
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/elsewhere"));
    EXPECT_EQ(post(json(onSession(id, "Counter"))).result(), "1");
}

// The positive control of the two above: our own folder is used for copies and the log.
class SafeFolderTest : public DaemonTest {
  protected:
    // Differs from the unsafe folder in its mode, so the daemon's different treatment comes from
    // the permissions and not from the INI.
    void prepare() override {
        mkdir(Folder.c_str(), 0700);
        std::ofstream(Folder + "/BankRendwickKalmora.ini")
            << "[BankRendwickKalmora]\nLog File=/tmp/own.log\nLog Level=5\n";
    }
};

TEST_F(SafeFolderTest, OwnFolderHoldsCopiesAndLogSettings) {
    openSession();
    EXPECT_EQ(copiesInFolder(), 1u);
    struct stat info;
    ASSERT_EQ(stat(Folder.c_str(), &info), 0);
    // The daemon uses the folder as it finds it and does not widen its permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    bool logged = false;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp"))
        logged = logged || entry.path().filename().string().rfind("own_", 0) == 0;
    // A file starting with "own_" shows that the INI was read: the same kind of setting that must
    // have no effect in the unsafe folder.
    EXPECT_TRUE(logged);
}

}  // namespace
