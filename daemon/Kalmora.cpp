// Start-up and HTTPS front end of the daemon (see Kalmora.h).
#include "Kalmora.h"

#include <gnutls/gnutls.h>
#include <malloc.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "Console.h"
#include "ConsoleUser.h"
#include "DaemonFolder.h"
#include "Json.h"
#include "KalmoraLimits.h"
#include "KalmoraMainThread.h"
#include "KalmoraQueue.h"
#include "KalmoraResult.h"
#include "KalmoraSession.h"
#include "Key.h"
#include "KvSCProcess.h"
#include "Message.h"
#include "PeerUser.h"
#include "PortHolder.h"
#include "Secret.h"
#include "Tool.h"
#include "ToolFile.h"
#include "ToolText.h"
#include "kvlog.h"

#ifndef KALMORA_GIT_TIME
#define KALMORA_GIT_TIME "unknown"
#endif

std::atomic<bool> KalmoraClose{false};

namespace {

constexpr const char* kSource = "Kalmora";
constexpr const char* DaemonName = Kalmora::kDaemonName;
constexpr const char* PortSetting = "port=56430 56530 56630";
constexpr const char* Priorities = "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3";
// Error log, TLS and one internal polling thread per listener, waiting on epoll: select() fails
// for descriptors above 1023 and made the listeners refuse every page (and spin) once that
// many connections were open.
constexpr unsigned FlagsIPv4 =
    MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
constexpr unsigned FlagsIPv6 = FlagsIPv4 | MHD_USE_IPv6;
constexpr int PortCount = 3;
constexpr int BodyBlockBytes = 256 << 10;
// The form field that carries a page's request.
constexpr const char* ParameterField = "Parameter";
// Connections one listener may hold; set at start from the descriptor limit (libmicrohttpd's
// own default until then).
unsigned ConnectionLimit = 1020;

char CopyPath[4096];
int32_t uid = 0;

// 79 '=' and the line end, made once: the separator ends every request.
struct SeparatorText {
    constexpr SeparatorText() : text{} {
        for (int i = 0; i < 79; ++i) text[i] = '=';
        text[79] = '\n';
    }
    char text[81];
};
constexpr SeparatorText kSeparator;

void separatorLine() {
    printfColor(ConsoleBold, kSeparator.text);
}

const char* header(MHD_Connection* connection, const char* name) {
    return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
}

// Page origin: the Origin header, or scheme and host of the Referer when that is empty or "null".
bool resolveOrigin(connection_info_struct* record) {
    if (*record->origin && strcmp(record->origin, "null") != 0) return true;
    printfColorWarningLine("Empty origin: ", record->origin);
    printfColorWarningLine("Extract origin from referer: ", "Start");
    const char* referer = record->referer;
    if (!referer || !*referer || strcmp(referer, "null") == 0) {
        printfColorWarningLine("Empty Referer: ", referer ? referer : "(null)");
        printfColorWarningLine("Extract origin from referer: ", "Fail");
        return false;
    }
    char** pieces = getSubStringList(referer, "/");
    if (!pieces) return false;
    int count = 0;
    for (; pieces[count]; ++count) {
        char label[32];
        snprintf(label, sizeof label, "UrlList[%d]: ", count);
        printfColorLine(label, pieces[count]);
    }
    bool ok = count >= 3;
    if (ok) {
        record->refererOrigin = std::string(pieces[0]) + "/" + pieces[1] + "/" + pieces[2];
        record->origin = record->refererOrigin.c_str();
        printfColorLine("New Origin: ", record->origin);
    } else {
        printfColorWarningLine("", "UrlList error: ");
        printfColorWarningLine("Extract origin from referer: ", "Fail");
    }
    for (int i = 0; i < count; ++i) free(pieces[i]);
    free(pieces);
    return ok;
}

// One pass over the body: every mark ends in a colon and true after its quoted name, so only
// the colons are tried (a request has one per member, against four quotes), each against the
// marks whose name it may end.
bool isMarkedForMainThread(const char* text) {
    static constexpr std::string_view Marks[] = {"\"kalmoramainthread\":true", "\"mainthread\":true",
                                                 "\"keepalive\":true"};
    constexpr size_t kEndLength = std::string_view(":true").size();
    for (const char* colon = strchr(text, ':'); colon; colon = strchr(colon + 1, ':')) {
        if (colon == text || colon[-1] != '"' || lowerLetter(colon[1]) != 't') continue;
        const size_t at = static_cast<size_t>(colon - text);
        for (const std::string_view mark : Marks) {
            const size_t name = mark.size() - kEndLength;
            if (at >= name && startsWithWord(colon - name, mark)) return true;
        }
    }
    return false;
}

// GnuTLS protocol numbers as the connection reports them, and whether they may go on.
struct TlsProtocol {
    int protocol;
    bool accepted;
    const char* name;
};
constexpr TlsProtocol kTlsProtocols[] = {
    {GNUTLS_TLS1_0, false, "TLS 1.0"},  {GNUTLS_TLS1_1, false, "TLS 1.1"},
    {GNUTLS_TLS1_2, true, "TLS 1.2"},   {GNUTLS_TLS1_3, true, "TLS 1.3"},
    {GNUTLS_DTLS0_9, true, "DTLS 0.9"}, {GNUTLS_DTLS1_0, true, "DTLS 1.0"},
    {GNUTLS_DTLS1_2, true, "DTLS 1.2"},
};

// The answer of a request refused before its dispatch: its result code, or "{}" without one.
// Made only then: a request that is dispatched gets its reply from the session.
KalmoraMapPtr refusal(int result = 0) {
    KalmoraMapPtr reply = newKalmoraJsonMap();
    if (reply && result) addKalmoraJsonMapUnit(reply.get(), "result", result);
    return reply;
}

// TLS version of the connection: true to go on; false with the refusal's result code (0: none).
bool acceptedProtocol(MHD_Connection* connection, int& refusedWith) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    if (!info) {
        printfColorWarningLine("Get connection information error", "");
        refusedWith = KALMORA_ERR_BAD_ARGUMENT;
        return false;
    }
    for (const TlsProtocol& row : kTlsProtocols) {
        if (row.protocol != info->protocol) continue;
        if (row.accepted)
            printfColorLine("TLS version: ", row.name);
        else
            printfColorWarningLine("Insecure connection: ", row.name);
        return row.accepted;
    }
    // "Unknow" as log readers know the line.
    printfColorWarningLine("Insecure connection: ", "Unknow connection protocol");
    printfColorWarningLine("", info->protocol);
    return false;
}

// The checks and the dispatch of a complete POST; answers the reply. The request's lines are
// held in its console batch, which a main-thread call closes: the main thread prints the
// call's lines while this thread waits for them.
KalmoraMapPtr processRequest(MHD_Connection* connection, connection_info_struct* record,
                             ConsoleBatch& lines) {
    printfColorLine("", "Release Mode");
    int refusedWith = 0;
    if (!acceptedProtocol(connection, refusedWith)) return refusal(refusedWith);
    printfColorLine("Host: ", record->host ? record->host : "(null)");
    if (!startsWith("localhost:", record->host) && !startsWith("127.0.0.1:", record->host)) {
        printfColorWarningLine("This connection is NOT from localhost", "");
        return refusal(KALMORA_ERR_NOT_LOCALHOST);
    }
    if (record->bodyBytes > KalmoraLimits::maxBodyBytes()) {
        // Answered like a body that cannot be parsed; the page's data itself was never kept.
        printfColorWarningLine("Request body too large, bytes: ", std::to_string(record->bodyBytes).c_str());
        return refusal();
    }
    // Answered the same way; reported when it was refused.
    if (record->bodyRefused) return refusal();
    // Decoded in its own block: a body may be many megabytes and is never held twice.
    const size_t bodySize = record->body.size();
    Kalmora::c_unique_ptr<char> decoded =
        Kalmora::to_c_unique(Base64DecodeInPlace(record->body.release(), bodySize));
    if (KALMORA_ALLOC_FAILED(decoded)) return refusal();
    const bool marked = isMarkedForMainThread(decoded.get());
    KalmoraMapPtr request(takeKalmoraJsonMap(decoded.release()));
    if (KALMORA_ALLOC_FAILED(request)) return refusal();
    if (!resolveOrigin(record)) return refusal(KALMORA_ERR_ORIGIN);
    int32_t current = 0;
    if (getConsoleUserId(current)) {
        printfColorLine("Org_User: ", uid);
        printfColorLine("Check_User: ", current);
        if (current != uid) {
            printfColorWarningLine("Not Same User!!Kalmora will turn off", "");
            KalmoraMapPtr reply = refusal(KALMORA_ERR_ORIGIN);
            KalmoraFinal();
            return reply;
        }
    }
    if (marked) {
        lines.close();
        return KalmoraMainThread_call(std::move(request), record->origin);
    }
    return KalmoraMapPtr(KalmoraSession_Process(request.get(), record->origin));
}

sockaddr_in loopbackIPv4(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

sockaddr_in6 loopbackIPv6(uint16_t port) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    return address;
}

// Ends the daemon on SIGTERM, SIGINT or SIGHUP (a closed terminal, a logout), each by the same
// orderly stop: sessions released, copies deleted, calls and their dialogs waited for. All three
// are blocked in every other thread. A signal that comes during start-up is acted on only once
// start-up is done: the stop reads the session table, its age queue and the console and log
// settings, which start-up writes.
class SignalWaiter {
  public:
    SignalWaiter() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGTERM);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] {
            int signal = 0;
            sigwait(&set_, &signal);
            std::unique_lock<std::mutex> hold(lock_);
            changed_.wait(hold, [this] { return ready_; });
            if (stopping_) return;
            hold.unlock();
            KalmoraFinal();
        });
    }
    // Start-up has set everything the stop reads.
    void ready() {
        std::lock_guard<std::mutex> hold(lock_);
        ready_ = true;
        changed_.notify_all();
    }
    ~SignalWaiter() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            stopping_ = ready_ = true;
            changed_.notify_all();
        }
        pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
    }

  private:
    sigset_t set_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ready_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// A failed start-up step: the exit status and the console message.
struct StartFailure : std::runtime_error {
    StartFailure(int status, const char* message) : std::runtime_error(message), status(status) {}
    int status;
};

// Frees a reply text the library has sent.
void releaseReply(void* text) {
    Kalmora::wipeText(static_cast<char*>(text));
    free(text);
}

bool closing() {
    return KalmoraClose;
}

// Repeated library messages and refused peers are written once per interval.
constexpr auto RepeatInterval = std::chrono::seconds(10);
KalmoraLimits::RepeatFilter RepeatedMessages(RepeatInterval);
KalmoraLimits::RepeatFilter RefusedPeers(RepeatInterval);

// Socket context of a connection whose peer runs as the daemon's own user.
char ServedPeer;
// Request context of a refused peer's request: nothing of it is kept.
char RefusedRequest;

// The loopback ports are open to every local user, whose programs could then act as the
// user at the console: a connection is served only when the socket at its other end belongs
// to the daemon's own user. Judged once, when the listener accepts it.
void noteConnection(void*, MHD_Connection* connection, void** socketContext,
                    MHD_ConnectionNotificationCode code) {
    if (code != MHD_CONNECTION_NOTIFY_STARTED) return;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const std::optional<uid_t> peer = info ? kalmoraPeerUser(info->connect_fd) : std::nullopt;
    if (peer && *peer == geteuid()) {
        *socketContext = &ServedPeer;
        return;
    }
    const std::string user = peer ? std::to_string(*peer) : "unknown";
    unsigned long omitted = 0;
    if (!RefusedPeers.due(user, omitted)) return;
    printfColorWarningLine("Connection of another user refused, uid: ", user.c_str());
    if (omitted)
        printfColorWarningLine("Refused connections of that user left out since the last: ",
                               std::to_string(omitted).c_str());
}

bool peerServed(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info && info->socket_context == &ServedPeer;
}

// A refused peer's request gets the refused-origin answer, its body dropped unread, and its
// connection is closed after it (set_response): held open, such connections would take the
// listener's slots from the user's own pages.
MHD_Result answerRefusedPeer(MHD_Connection* connection, size_t* uploadDataSize, void** connectionContext) {
    if (!*connectionContext) {
        *connectionContext = &RefusedRequest;
        return MHD_YES;
    }
    if (*uploadDataSize) {
        *uploadDataSize = 0;
        return MHD_YES;
    }
    connection_info_struct refused;
    refused.reply = refusal(KALMORA_ERR_ORIGIN);
    return set_response(connection, &refused, false);
}

// The request headers the daemon reads. One pass over the library's list finds them all, where
// a look-up per name walked it once for each; the first header of a name counts, as with the
// look-up.
struct RequestHeaders {
    const char* host = nullptr;
    const char* origin = nullptr;
    const char* referer = nullptr;
    const char* connection = nullptr;
    const char* contentType = nullptr;
    const char* contentLength = nullptr;
};

struct WantedHeader {
    std::string_view name;
    const char* RequestHeaders::*value;
};
constexpr WantedHeader kWantedHeaders[] = {
    {"Host", &RequestHeaders::host},
    {"Origin", &RequestHeaders::origin},
    {"Referer", &RequestHeaders::referer},
    {MHD_HTTP_HEADER_CONNECTION, &RequestHeaders::connection},
    {MHD_HTTP_HEADER_CONTENT_TYPE, &RequestHeaders::contentType},
    {MHD_HTTP_HEADER_CONTENT_LENGTH, &RequestHeaders::contentLength},
};

// The wanted names differ in length: a header's length alone tells which one it may be.
constexpr size_t longestWanted() {
    size_t most = 0;
    for (const WantedHeader& wanted : kWantedHeaders) most = std::max(most, wanted.name.size());
    return most;
}
constexpr size_t kLongestWanted = longestWanted();
constexpr std::array<const WantedHeader*, kLongestWanted + 1> wantedByLength() {
    std::array<const WantedHeader*, kLongestWanted + 1> byLength{};
    for (const WantedHeader& wanted : kWantedHeaders) byLength[wanted.name.size()] = &wanted;
    return byLength;
}
constexpr auto kWantedByLength = wantedByLength();
static_assert([] {
    size_t named = 0;
    for (const WantedHeader* wanted : kWantedByLength) named += wanted != nullptr;
    return named == std::size(kWantedHeaders);
}());

MHD_Result noteHeader(void* context, MHD_ValueKind, const char* name, size_t length, const char* value,
                      size_t) {
    auto& headers = *static_cast<RequestHeaders*>(context);
    const WantedHeader* wanted = length <= kLongestWanted ? kWantedByLength[length] : nullptr;
    if (wanted && !(headers.*wanted->value) && strncasecmp(name, wanted->name.data(), length) == 0)
        headers.*wanted->value = value;
    return MHD_YES;
}

RequestHeaders requestHeaders(MHD_Connection* connection) {
    RequestHeaders headers;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &noteHeader, &headers);
    return headers;
}

// The most a POST's "Parameter" can come to: its declared length, or the cap without one.
size_t declaredBodyBytes(const char* text) {
    const size_t cap = KalmoraLimits::maxBodyBytes();
    if (!text) return cap;
    // The library has checked the header: its value is decimal digits.
    const char* end = text + strlen(text);
    unsigned long long declared = 0;
    const auto [stop, failure] = std::from_chars(text, end, declared);
    if (text == end || stop != end || failure != std::errc()) return cap;
    return declared < cap ? static_cast<size_t>(declared) : cap;
}

// A flood of large bodies would write a line each: one line per interval, with the count of
// the bodies refused since the last one.
void reportOverBudget() {
    unsigned long omitted = 0;
    if (!RepeatedMessages.due("pending-bytes budget", omitted)) return;
    printfColorWarningLine("Request bodies over the pending-bytes budget, refused: ",
                           std::to_string(omitted + 1).c_str());
}

// The decoded bytes of the body's "Parameter" fields, in arrival order.
void keepParameter(void* record, const char* data, size_t size) {
    auto* info = static_cast<connection_info_struct*>(record);
    info->bodyBytes += size;
    if (info->bodyRefused) return;
    if (info->bodyBytes > KalmoraLimits::maxBodyBytes()) {
        info->body.clear();  // the request is refused: only its size is still counted
        return;
    }
    if (!info->pending.bytes()) {
        // The share and the block are taken for the whole body at once: a body let in is never
        // dropped for want of room, and never copied while it grows.
        if (!info->pending.take(info->declaredBytes)) {
            info->bodyRefused = true;
            reportOverBudget();
            return;
        }
        info->body.reserve(info->declaredBytes);
    }
    if (!info->body.append(data, size)) {
        reportAllocFailure(kSource, __LINE__);
        info->body.clear();
        info->bodyRefused = true;
    }
}

}  // namespace

connection_info_struct::~connection_info_struct() {
    if (postProcessor) MHD_destroy_post_processor(postProcessor);
}

MHD_Daemon* StartDaemon(unsigned flags, const sockaddr* address, const char* cert, const char* key,
                        const char* priorities) {
    uint16_t port = 0;
    const char* host = nullptr;
    if (address->sa_family == AF_INET) {
        port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        host = "127.0.0.1:";
    } else if (address->sa_family == AF_INET6) {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
        host = "[::1]:";
    } else {
        printfColorErrorLine("Unknow address family: ", address->sa_family);
        return nullptr;
    }
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, port, address->sa_family == AF_INET ? &apc : nullptr, nullptr, &answer_to_connection, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, &MHD_Logger, nullptr, MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_HTTPS_MEM_CERT, cert, MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_HTTPS_PRIORITIES,
        priorities, MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr, MHD_OPTION_NOTIFY_CONNECTION,
        &noteConnection, nullptr,
        // An idle or stalled connection is closed; a request whose handler still works is not,
        // as the listener's thread is inside that handler.
        MHD_OPTION_CONNECTION_TIMEOUT, KalmoraLimits::KeepAliveSeconds,
        // A flood of connections on one listener leaves descriptors for the others.
        MHD_OPTION_CONNECTION_LIMIT, ConnectionLimit, MHD_OPTION_END);
    std::string text = std::string(DaemonName) + " at " + host + std::to_string(port) + " launch state: ";
    showWarningState(text.c_str(), daemon != nullptr, "Success", "Fail");
    return daemon;
}

MHD_Result apc(void*, const sockaddr* address, socklen_t) {
    if (address->sa_family == AF_INET &&
        reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK))
        return MHD_YES;
    std::string bytes;
    for (int i = 0; i < 14; ++i) {
        if (i) bytes += ".";
        bytes += std::to_string(static_cast<unsigned char>(address->sa_data[i]));
    }
    printfColorWarningLine("Illegal connection ip: ", bytes.c_str());
    return MHD_NO;
}

MHD_Result answer_to_connection(void*, MHD_Connection* connection, const char*, const char* method,
                                const char*, const char* uploadData, size_t* uploadDataSize,
                                void** connectionContext) {
    if (*connectionContext == &RefusedRequest || (!*connectionContext && !peerServed(connection)))
        return answerRefusedPeer(connection, uploadDataSize, connectionContext);
    auto* record = static_cast<connection_info_struct*>(*connectionContext);
    if (!record) {
        // Default-initialised: make_unique would zero the form decoder's key buffer each request.
        std::unique_ptr<connection_info_struct> owned(new connection_info_struct);
        const RequestHeaders headers = requestHeaders(connection);
        owned->host = headers.host;
        if (headers.origin) owned->origin = headers.origin;
        owned->referer = headers.referer;
        owned->connection = headers.connection;
        if (strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
            owned->kind = 2;
        } else {
            const char* type = headers.contentType;
            if (type && strncasecmp(type, MHD_HTTP_POST_ENCODING_FORM_URLENCODED,
                                    strlen(MHD_HTTP_POST_ENCODING_FORM_URLENCODED)) == 0) {
                owned->form.emplace(ParameterField, &keepParameter, owned.get());
            } else {
                // A multipart body is left to the library's decoder, which refuses every other
                // type. Its buffer is one block with it, zeroed for every request: 512 bytes (the
                // library needs 256) hold a field's name and the boundary.
                owned->postProcessor = MHD_create_post_processor(connection, 512, &iterate_post, owned.get());
                if (!owned->postProcessor) return MHD_NO;
            }
            owned->kind = 1;
            owned->declaredBytes = declaredBodyBytes(headers.contentLength);
        }
        *connectionContext = owned.release();
        return MHD_YES;
    }
    if (record->kind != 1) {
        const char* requestMethod = header(connection, "Access-Control-Request-Method");
        const char* privateNetwork = header(connection, "Access-Control-Request-Private-Network");
        if (strcmp(method, MHD_HTTP_METHOD_OPTIONS) == 0 && requestMethod &&
            strcmp(requestMethod, "POST") == 0 && privateNetwork && strcmp(privateNetwork, "true") == 0)
            return set_response(connection, record, true);
        printfColorErrorLine("Request method error: ", method);
        return MHD_NO;
    }
    if (*uploadDataSize) {
        if (record->form)
            record->form->feed(uploadData, *uploadDataSize);
        else
            MHD_post_process(record->postProcessor, uploadData, *uploadDataSize);
        *uploadDataSize = 0;
        return MHD_YES;
    }
    // The request's lines leave in one write, before its reply.
    ConsoleBatch lines;
    record->reply = processRequest(connection, record, lines);
    MHD_Result answer = set_response(connection, record, false);
    separatorLine();
    return answer;
}

MHD_Result iterate_post(void* record, MHD_ValueKind, const char* key, const char*, const char*, const char*,
                        const char* data, uint64_t, size_t size) {
    if (key && strcmp(key, ParameterField) == 0 && size) keepParameter(record, data, size);
    return MHD_YES;
}

MHD_Result set_response(MHD_Connection* connection, connection_info_struct* record, bool preflight) {
    MHD_Response* response = nullptr;
    if (preflight) {
        response = MHD_create_response_from_buffer(0, const_cast<char*>(""), MHD_RESPMEM_PERSISTENT);
    } else {
        Kalmora::c_unique_ptr<char> text = Kalmora::c_nullptr<char>();
        if (record->reply) text = Kalmora::to_c_unique(getKalmoraMapString(record->reply.get(), true));
        if (KALMORA_ALLOC_FAILED(text)) return MHD_NO;
        // The library sends this very text (a reply may be many megabytes) and wipes it when done.
        response =
            MHD_create_response_from_buffer_with_free_callback(strlen(text.get()), text.get(), &releaseReply);
        if (response)
            text.release();
        else
            Kalmora::wipeText(text.get());
    }
    if (!response) return MHD_NO;
    if (startsWith("http", record->origin))
        MHD_add_response_header(response, "Access-Control-Allow-Origin", record->origin);
    if (!peerServed(connection))
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    else if (record->connection && strcasecmp(record->connection, "keep-alive") == 0)
        MHD_add_response_header(response, "Keep-Alive", KalmoraLimits::KeepAliveHeader);
    if (preflight) {
        MHD_add_response_header(response, "Access-Control-Allow-Methods", "POST");
        MHD_add_response_header(response, "Access-Control-Allow-Private-Network", "true");
        MHD_add_response_header(response, "Access-Control-Max-Age", "30");
    } else {
        MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    }
    MHD_add_response_header(response, "Content-Type", "application/json");
    MHD_Result answer =
        MHD_queue_response(connection, preflight ? MHD_HTTP_NO_CONTENT : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return answer;
}

void request_completed(void*, MHD_Connection*, void** connectionContext, MHD_RequestTerminationCode) {
    if (*connectionContext != &RefusedRequest)
        delete static_cast<connection_info_struct*>(*connectionContext);
    *connectionContext = nullptr;
}

void MHD_Logger(void*, const char* format, va_list arguments) {
    // A failing accept is retried at once and would write one line per attempt.
    unsigned long omitted = 0;
    if (!RepeatedMessages.due(format ? format : "", omitted)) return;
    if (omitted)
        printfColorWarningLine("Library messages left out since the last like it: ",
                               std::to_string(omitted).c_str());
    va_list forLog;
    va_list forConsole;
    va_copy(forLog, arguments);
    va_copy(forConsole, arguments);
    kvvlog(KVLOG_DEBUG, 0, format, forLog);
    vprintf(format, forConsole);
    va_end(forLog);
    va_end(forConsole);
}

void KalmoraFinal() {
    // No page waits for a card any more: an exchange with a card that stopped answering must
    // not hold the stop up until its time limit.
    kvscProcessAbandonExchanges();
    KalmoraSession_Final();
    printfColorLine("[KalmoraFinal] ", "Release adapters success");
    KalmoraClose = true;
    cv_finalize();
    printfColorLine("[KalmoraFinal] ", "Ready to suicide");
}

namespace {

// The six listeners by port position, null where one did not start.
struct Listeners {
    uint16_t ports[PortCount] = {};
    MHD_Daemon* ipv4[PortCount] = {};
    MHD_Daemon* ipv6[PortCount] = {};
};

// The TLS key text from getKey: handed to _B as soon as the listeners hold their own copies,
// or on the way out when a step fails first.
class KeyText {
  public:
    KeyText() : text_(getKey()) {}
    ~KeyText() { wipe(); }
    KeyText(const KeyText&) = delete;
    KeyText& operator=(const KeyText&) = delete;
    const char* get() const { return text_; }
    void wipe() {
        if (text_) _B(&text_);
    }

  private:
    char* text_;
};

// Copy folder, log, banner, stop hooks and the executable's folder, which becomes the working
// folder; answers that folder.
std::string startFolders() {
    Kalmora::c_unique_ptr<char> copyPath = Kalmora::to_c_unique(getCopyPath(DaemonName));
    if (!copyPath || !*copyPath) throw StartFailure(2, "Extract copy path: Failed");
    ArrayCopy(CopyPath, sizeof CopyPath, copyPath.get());
    setLog(DaemonName, DaemonName);

    printfColor(ConsoleBold, (std::string(37, '*') + "Kalmora" + std::string(33, '*') + "\n").c_str());
    printfColorLine("Execute setting: ", "BankRendwick");
    printfColorLine("Compile time: ", __DATE__ " " __TIME__);
    printfColorLine("Git time: ", KALMORA_GIT_TIME);
    setStop(&KalmoraFinal);
    setRestart(&KalmoraFinal);
    setFinal(&KalmoraFinal);

    Kalmora::c_unique_ptr<char> executePath = Kalmora::to_c_unique(getExecutePath());
    if (!executePath || !*executePath) throw StartFailure(2, "Extract execute path: Failed");
    printfColorLine("CopyPath: ", CopyPath);
    printfColorLine("Execute path: ", executePath.get());
    // Dialog programs are started by paths relative to the daemon's folder.
    if (chdir(executePath.get()) != 0) printfColorWarningLine("Change folder: ", "Fail");
    return executePath.get();
}

// The built-in setting's ports, 2000 lower.
void readPorts(uint16_t (&ports)[PortCount]) {
    sscanf(PortSetting, "port=%hu %hu %hu", &ports[0], &ports[1], &ports[2]);
    for (auto& port : ports) port = static_cast<uint16_t>(port - 2000);
    std::string portText =
        std::to_string(ports[0]) + " " + std::to_string(ports[1]) + " " + std::to_string(ports[2]);
    printfColorLine("Support port: ", portText.c_str());
}

// The certificate text of "data.dat" in the daemon's folder; the monitor is told to stop
// when there is none.
std::string readCertificate(const std::string& folder) {
    std::string certPath = folder + "/data.dat";
    printfColorLine("Cert filepath: ", certPath.c_str());
    std::optional<std::string> cert = KalmoraParseCert(certPath);
    if (!cert || cert->empty()) {
        sendIPCMsg("BankRendwickKalmora.exe", "BankRendwickKalmoraMonitor.exe", "KalmoraInstruction_Stop",
                   "");
        throw StartFailure(2, "getCert: Failed");
    }
    return std::move(*cert);
}

// Who holds a port whose listener did not start, once per holder: a second start beside a
// running daemon says so, and how to stop it, where the library's bind error names no one.
void reportPortHolders(const Listeners& listeners) {
    std::set<pid_t> named;
    for (int i = 0; i < PortCount; ++i) {
        if (listeners.ipv4[i] && listeners.ipv6[i]) continue;
        const std::optional<KalmoraPortHolder> holder = kalmoraPortHolder(listeners.ports[i]);
        if (!holder) continue;  // nobody else listens there: the bind failed for another reason
        const std::string port = std::to_string(listeners.ports[i]);
        if (!holder->pid) {
            printfColorWarningLine(("Port " + port + " is taken by: ").c_str(),
                                   "a process this user cannot see");
            continue;
        }
        if (!named.insert(*holder->pid).second) continue;
        const std::string pid = std::to_string(*holder->pid);
        const std::string program = holder->program.empty() ? "program unknown" : holder->program;
        const std::string who = "pid " + pid + ", " + program;
        if (holder->program.substr(holder->program.rfind('/') + 1) != DaemonName) {
            printfColorWarningLine(("Port " + port + " is taken by: ").c_str(), who.c_str());
            continue;
        }
        const std::string running = std::string("Another ") + DaemonName + " is already running: ";
        printfColorWarningLine(running.c_str(), (who + ", on port " + port).c_str());
        printfColorWarningLine("To start this one, stop it first: ",
                               ("kill " + pid + " (or Quit in the monitor's menu)").c_str());
    }
}

// Both listeners of every port; answers how many run.
int startListeners(Listeners& listeners, const std::string& cert, const char* key) {
    ConnectionLimit = KalmoraLimits::connectionsPerListener(2 * PortCount);
    int running = 0;
    for (int i = 0; i < PortCount; ++i) {
        sockaddr_in v4 = loopbackIPv4(listeners.ports[i]);
        listeners.ipv4[i] =
            StartDaemon(FlagsIPv4, reinterpret_cast<sockaddr*>(&v4), cert.c_str(), key, Priorities);
        sockaddr_in6 v6 = loopbackIPv6(listeners.ports[i]);
        listeners.ipv6[i] =
            StartDaemon(FlagsIPv6, reinterpret_cast<sockaddr*>(&v6), cert.c_str(), key, Priorities);
        running += (listeners.ipv4[i] != nullptr) + (listeners.ipv6[i] != nullptr);
    }
    if (running < 2 * PortCount) reportPortHolders(listeners);
    printfColorLine("", "HTTPS Mode");
    return running;
}

// Start-up up to serving: every step that fails throws its StartFailure.
void startUp(Listeners& listeners) {
    const std::string folder = startFolders();
    readPorts(listeners.ports);
    KalmoraSession_Init(CopyPath, folder.c_str());
    KalmoraQueue_initQueue();
    printfColorLine("Kalmora Version: ", KalmoraServerVersion);

    std::string cert = readCertificate(folder);
    KeyText key;
    if (!key.get()) throw StartFailure(1, "getKey: Failed");
    // Before any listener runs: a page's request compares its user with this one.
    int32_t user = 0;
    if (getConsoleUserId(user)) uid = user;

    const int running = startListeners(listeners, cert, key.get());
    // Each running listener keeps its own copy of both.
    key.wipe();
    Kalmora::wipe(cert);
    if (!running) throw StartFailure(1, "BankRendwickKalmora initialization: Failed");
    KalmoraSession_removeStaleCopies();
    printfColorLine("BankRendwickKalmora initialization: ", "Success");
    separatorLine();
}

// Runs the main-thread calls until KalmoraFinal; a stop signal is acted on from here on.
void serve(SignalWaiter& signals) {
    signals.ready();
    KalmoraMainThread_loop(&closing);
}

// After an error in start-up or in the loop: what the failed step left, and the exit status.
int endAfterError(const std::exception& error, bool serving) {
    printfColorErrorLine("Exception: ", error.what());
    KalmoraMainThread_final();
    KalmoraFinal();
    const auto* failure = dynamic_cast<const StartFailure*>(&error);
    return serving ? 0 : failure ? failure->status : 1;
}

// The end sequence: listeners stopped, then what requests still running left behind.
void stop(Listeners& listeners) {
    stopMessageReceiver();
    for (int i = 0; i < PortCount; ++i) {
        for (MHD_Daemon* listener : {listeners.ipv4[i], listeners.ipv6[i]}) {
            if (!listener) continue;
            MHD_stop_daemon(listener);
            printfColorLine("Releasing port: ", listeners.ports[i]);
        }
    }
    // Sessions opened by requests that were still running while the daemon closed.
    KalmoraSession_Final();
    KalmoraMainThread_final();
    printfColorLine(DaemonName, " terminated.");
}

}  // namespace

int KalmoraMain() {
    signal(SIGPIPE, SIG_IGN);
    // Request bodies and their copies are large and short-lived: blocks that size are mapped
    // on their own, so that their memory goes back to the system when they are freed. The C
    // library's adaptive threshold would soon take them into its heaps, which keep it.
    mallopt(M_MMAP_THRESHOLD, BodyBlockBytes);
    keepKalmoraMapBlocks();
    SignalWaiter signals;  // before any other thread starts, so all of them inherit the blocked set
    Listeners listeners;
    int status = 0;
    bool serving = false;
    try {
        startUp(listeners);
        serving = true;
        serve(signals);
    } catch (const std::exception& error) {
        status = endAfterError(error, serving);
    }
    stop(listeners);
    return status;
}
