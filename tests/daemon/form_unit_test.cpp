// The form field decoder: a table of bodies, each fed whole, cut at every point and byte by
// byte, gives the field's bytes; and it gives what the HTTP library's own form decoder gave
// for the same bodies cut the same ways, as the daemon read them before.
#include <gtest/gtest.h>

#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "KalmoraForm.h"
#include "RigProcess.h"

namespace {

struct FormCase {
    const char* name;
    std::string body;
    std::string field;  // the "Parameter" bytes handed on
    // The library's decoder gave the same: false where it gave other bytes for other cuts of
    // the body, took an escape cut by a field's end into the next field's value, or cut a
    // value at a NUL byte.
    bool asLibrary = true;
};

void PrintTo(const FormCase& c, std::ostream* out) {
    *out << c.name;
}

const FormCase Cases[] = {
    {"plain", "Parameter=QUJD", "QUJD"},
    {"escapes_of_either_case", "Parameter=a%2Bb%2fc%3D", "a+b/c="},
    {"plus_is_a_blank", "Parameter=a+b%2B", "a b+"},
    {"bad_escapes_stand", "Parameter=%G1%4%%41%", "%G1%4%A", false},
    {"escape_cut_by_the_field_end", "Parameter=ab%4&Other=x", "ab%4", false},
    {"escape_cut_before_the_next_field", "Parameter=ab%4&Parameter=1", "ab%41", false},
    {"percent_cut_before_the_next_field", "Parameter=ab%&Parameter=1", "ab%1", false},
    {"escaped_nul", "Parameter=a%00b", std::string("a\0b", 3)},
    // The library's decoder dropped what followed a NUL byte in its block of the value.
    {"nul_byte_kept", std::string("Parameter=a\0b&Parameter=c", 25), std::string("a\0bc", 4), false},
    {"other_fields_ignored", "First=1&Parameter=abc&Last=2", "abc"},
    {"several_fields_joined", "Parameter=ab&x=1&Parameter=cd", "abcd"},
    {"escaped_key", "Param%65t+r=no&Param%65ter=yes", "yes"},
    {"key_up_to_a_decoded_nul", "Parameter%00tail=v", "v"},
    {"key_without_value", "Parameter&Parameter=v", "v"},
    {"empty_fields", "&&Parameter=&Parameter=v&", "v"},
    {"line_end_ends_the_form", "Parameter=ab\r\n\r\n", "ab"},
    {"text_after_the_line_end", "Parameter=ab\nParameter=cd", "ab"},
    {"missing_key_ends_it", "=x&Parameter=cd", ""},
    {"long_key_ends_it", std::string(FormField::KeyBytes, 'k') + "=x&Parameter=cd", ""},
    {"key_just_short_enough", std::string(FormField::KeyBytes - 1, 'k') + "=x&Parameter=cd", "cd"},
    {"long_value", "Parameter=" + std::string(1500, 'v') + "%2B", std::string(1500, 'v') + "+"},
};

using Feed = std::function<void(const char*, size_t)>;

// The body in pieces: whole, cut at one point, or byte by byte.
std::vector<std::vector<std::string>> cuts(const std::string& body) {
    std::vector<std::vector<std::string>> all{{body}};
    for (size_t at = 1; at < body.size(); ++at) all.push_back({body.substr(0, at), body.substr(at)});
    std::vector<std::string> bytes;
    for (char c : body) bytes.emplace_back(1, c);
    all.push_back(bytes);
    return all;
}

void append(void* context, const char* data, size_t size) {
    static_cast<std::string*>(context)->append(data, size);
}

std::string decoded(const std::vector<std::string>& pieces) {
    std::string field;
    FormField decoder("Parameter", &append, &field);
    for (const std::string& piece : pieces) decoder.feed(piece.data(), piece.size());
    return field;
}

std::string described(const std::vector<std::string>& pieces) {
    std::string text;
    for (const std::string& piece : pieces) text += "[" + piece.substr(0, 40) + "]";
    return text;
}

class FormFieldTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormFieldTest, GivesTheFieldHoweverTheBodyIsCut) {
    const FormCase& c = GetParam();
    for (const auto& pieces : cuts(c.body)) EXPECT_EQ(decoded(pieces), c.field) << described(pieces);
}

INSTANTIATE_TEST_SUITE_P(Bodies, FormFieldTest, testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FormField, APercentStillWaitingWhenTheBodyEndsIsNotHandedOn) {
    for (const char* body : {"Parameter=ab%", "Parameter=ab%4", "Parameter=ab%G", "Parameter=ab%%"})
        for (const auto& pieces : cuts(body)) EXPECT_EQ(decoded(pieces), "ab") << described(pieces);
}

// Only the value's bytes of the piece that holds the "=" are dropped; earlier pieces were
// handed on.
TEST(FormField, AnEqualsSignInAValueEndsTheDecoding) {
    EXPECT_EQ(decoded({"Parameter=ab==&Parameter=cd"}), "");
    EXPECT_EQ(decoded({"Parameter=a", "b==&Parameter=cd"}), "a");
}

// The library's decoder wants a connection: one request to a plain listener of its own, whose
// handler runs the given step with it.
void withConnection(const std::function<void(MHD_Connection*)>& step) {
    struct Context {
        const std::function<void(MHD_Connection*)>* step;
    } context{&step};
    auto handler = [](void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                      const char*, size_t* uploadSize, void** request) -> MHD_Result {
        if (!*request) {
            *request = cls;
            return MHD_YES;
        }
        if (*uploadSize) {
            *uploadSize = 0;
            return MHD_YES;
        }
        (*static_cast<Context*>(cls)->step)(connection);
        return MHD_NO;
    };
    MHD_Daemon* listener = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, 0, nullptr, nullptr, handler,
                                            &context, MHD_OPTION_END);
    ASSERT_NE(listener, nullptr);
    const MHD_DaemonInfo* info = MHD_get_daemon_info(listener, MHD_DAEMON_INFO_BIND_PORT);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = KalmoraRig::loopbackAddress(info->port);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string request =
        "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 0\r\n\r\n";
    ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    char answer[256];
    // The handler refuses the request: the listener closes the connection once the step is done.
    while (recv(client, answer, sizeof answer, 0) > 0) {
    }
    close(client);
    MHD_stop_daemon(listener);
}

MHD_Result libraryField(void* context, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, uint64_t, size_t size) {
    if (key && strcmp(key, "Parameter") == 0 && size) static_cast<std::string*>(context)->append(data, size);
    return MHD_YES;
}

TEST(FormField, GivesWhatTheLibrarysDecoderGave) {
    std::vector<std::string> bodies;
    for (const FormCase& c : Cases)
        if (c.asLibrary) bodies.push_back(c.body);
    for (const char* body : {"Parameter=ab%", "Parameter=ab%4", "Parameter=ab%G", "Parameter=ab%%",
                             "Parameter=%+2B%2+", "Parameter=ab==&Parameter=cd", "Parameter=a=b"})
        bodies.push_back(body);
    // Values longer than one block of decoded bytes, with escapes across the blocks' edges.
    for (size_t at : {508, 509, 510, 511, 512})
        bodies.push_back("Parameter=" + std::string(at, 'v') + "%2B%2f+%41" + std::string(600, 'w'));
    bodies.push_back("Parameter=" + std::string(600, 'v') + "==&Parameter=cd");
    bool ran = false;
    withConnection([&](MHD_Connection* connection) {
        ran = true;
        for (const std::string& body : bodies) {
            for (const auto& pieces : cuts(body)) {
                std::string library;
                MHD_PostProcessor* processor =
                    MHD_create_post_processor(connection, 512, &libraryField, &library);
                ASSERT_NE(processor, nullptr);
                for (const std::string& piece : pieces)
                    MHD_post_process(processor, piece.data(), piece.size());
                // What the daemon read was taken before the decoder's end: a request is
                // answered first.
                const std::string before = library;
                MHD_destroy_post_processor(processor);
                EXPECT_EQ(decoded(pieces), before) << described(pieces);
            }
        }
    });
    EXPECT_TRUE(ran);
}

}  // namespace
