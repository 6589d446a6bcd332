/* The OCSP check of one certificate and its transport: an HTTP/1.0 POST over
 * TCP or TLS on our own small client. It runs inside the daemon, so no write
 * may raise SIGPIPE, every wait has the caller's time-out and the answer has
 * a size cap. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <strings.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "Handles.h"
#include "KvCryptBuild.h"
#include "KvCryptLib.h"
#include "KvCryptOCSP.h"

namespace {

using RequestPtr = kvx_ptr<OCSP_REQUEST, OCSP_REQUEST_free>;
using ResponsePtr = kvx_ptr<OCSP_RESPONSE, OCSP_RESPONSE_free>;
using SslCtxPtr = kvx_ptr<SSL_CTX, SSL_CTX_free>;
using SslPtr = kvx_ptr<SSL, SSL_free>;

// parseURL sets one of these two values; the sender compares with the TLS one to decide whether a
// session is put on the socket.
constexpr int kSchemePlain = 1;
constexpr int kSchemeTls = 2;
// The ports used when the URL names none.
constexpr int kDefaultHttpPort = 80;
constexpr int kDefaultHttpsPort = 443;
constexpr int kNonceLength = 16;
// Stack room for a whole request. A request of 4095 bytes still fits, because one byte is kept for
// the terminator snprintf writes; from 4096 on the heap is used.
constexpr std::size_t kLocalBuffer = 4096;
// The answer buffer starts here and doubles, so nine doublings lead from 2048 bytes to the 1 MiB
// cap.
constexpr std::size_t kFirstBuffer = 2048;
constexpr std::size_t kReadPiece = 1024;
/* An OCSP answer is a few kilobytes; a responder that sends more is not one. */
constexpr std::size_t kMaxAnswer = 1u << 20;
// The array has five bytes with its terminator, so searches pass an end of kHeaderEnd + 4 to match
// the four visible ones.
constexpr const char kHeaderEnd[] = "\r\n\r\n";

/* Blocks SIGPIPE in this thread for the exchange and drops one that a write
 * into a closed TLS connection raised, so the daemon never receives it. */
class SigpipeGuard {
  public:
    // Pending signals are read before SIGPIPE is blocked, so one that was waiting already is told
    // apart from one raised during the exchange.
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &previous_);
    }
    // Draining comes before the mask is restored, since a pending SIGPIPE would be delivered the
    // moment it is unblocked. The zero time-out makes sigtimedwait fail at once when nothing is
    // pending, which ends the loop. A signal that was pending before the guard existed is left for
    // its owner.
    ~SigpipeGuard() {
        if (!wasPending_) {
            const struct timespec zero = {0, 0};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    // A copy would restore the mask a second time, possibly after other code had changed it.
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipeSet_;
    // The whole earlier mask is kept instead of unblocking SIGPIPE at the end, so a caller that
    // had it blocked finds it blocked still.
    sigset_t previous_;
    bool wasPending_ = false;
};

/* A connection: the socket and, for TLS, the session on it. */
struct Connection {
    // Both fd and ssl are borrowed from the owners in kvxCryptSendOCSPRequest. A null ssl means
    // plain TCP, and the send and read loops branch on it.
    int fd;
    SSL* ssl;
    // Milliseconds for a single wait, counted anew by each waitFor call, not a budget for the
    // whole exchange. Zero or less waits without limit.
    int timeout;
};

/* Milliseconds left of a time-out started at start; -1 for none. */
int remaining(int timeout, std::chrono::steady_clock::time_point start) {
    if (timeout <= 0) return -1;
    const auto spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Clamped at 0 because poll takes a negative value as no limit. With a time-out of 3000, 1200
    // ms spent leaves 1800, and 3100 ms spent gives 0 instead of -100.
    return spent >= timeout ? 0 : timeout - static_cast<int>(spent);
}

/* Waits for events on the socket: 1 ready, 0 time-out, -1 error. */
int waitFor(int fd, short events, int timeout) {
    // Taken once outside the loop, so a wait restarted after a signal gets just the time that is
    // left.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct pollfd entry = {fd, events, 0};
        const int n = poll(&entry, 1, remaining(timeout, start));
        // poll also returns a positive count for an error or hang-up on the socket. That counts as
        // ready; the read, write or SO_ERROR query that follows finds the real cause.
        if (n > 0) return 1;
        if (n == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Resolves the host, starts a non-blocking connect to the first address returned and waits until
// the socket is writable. On success *out holds a descriptor the caller must close; on failure it
// is left untouched.
int doconnect(const char* host, int port, int timeout, int* out) {
    char service[16];
    std::snprintf(service, sizeof service, "%d", port);
    std::string name = host;
    // getaddrinfo wants an IPv6 literal without brackets, so "[::1]" becomes "::1" here, while the
    // caller keeps the bracketed form for the Host header.
    const std::size_t open = name.find('['), close = name.find(']');
    if (open != std::string::npos && close != std::string::npos && close > open)
        name = name.substr(open + 1, close - open - 1);
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* found = nullptr;
    // On failure there is no list to free, which is why the owner is created after this check.
    if (int rc = getaddrinfo(name.c_str(), service, &hints, &found)) {
        KVLOG_E("Socket Error %s:%d err:%d getaddrinfo: %s for host %s service %s", host, port, rc,
                gai_strerror(rc), name.c_str(), service);
        return KVX_ERR_GENERAL;
    }
    kvx_ptr<struct addrinfo, freeaddrinfo> addresses(found);
    // Closed exactly once, on every path, unless it is handed out.
    Kalmora::unique_fd s(socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
    if (!s) return KVX_ERR_GENERAL;
    // The current flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = fcntl(s.get(), F_GETFL, 0);
    if (flags < 0 || fcntl(s.get(), F_SETFL, flags | O_NONBLOCK) < 0) return KVX_ERR_OCSP_NONBLOCK;
    // EINPROGRESS is the normal result of a non-blocking connect. An immediate success takes the
    // same path, as the socket is then writable at once.
    if (connect(s.get(), found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS)
        return KVX_ERR_GENERAL;
    const int ready = waitFor(s.get(), POLLOUT, timeout);
    if (ready == 0) {
        KVLOG_E("doconnect TIMEOUT");
        return KVX_ERR_OCSP_TIMEOUT;
    }
    if (ready < 0) return KVX_ERR_GENERAL;
    // A socket becomes writable when the connect fails too; SO_ERROR tells the two cases apart.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return KVX_ERR_GENERAL;
    // The socket stays non-blocking: every read and write waits in poll with
    // the time-out, so a stalled responder cannot hold the daemon's thread.
    *out = s.release();
    return 0;
}

/* Waits for what the TLS layer asked for; the code for a failed wait. */
int waitTls(const Connection& c, int sslError, int failure) {
    // TLS may need to read in order to write and the other way round, so the direction comes from
    // the error and not from the caller's operation.
    const short events = sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    const int ready = waitFor(c.fd, events, c.timeout);
    if (ready > 0) return 0;
    return ready == 0 ? KVX_ERR_OCSP_TIMEOUT : failure;
}

// Sends all the bytes or returns an error code, advancing by what each call accepted. After a wait
// the loop repeats with unchanged bytes and length, as SSL_write requires of a retry.
int sendn(const Connection& c, const unsigned char* bytes, std::size_t length) {
    while (length > 0) {
        // SSL_write takes an int, so one call is limited to 0x40000000 bytes, which is 1 GiB; the
        // loop sends the rest.
        const int piece = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        if (c.ssl) {
            // The handshake runs with the first write: a responder that fails
            // the certificate check never receives the request.
            const int n = SSL_write(c.ssl, bytes, piece);
            if (n > 0) {
                bytes += n;
                length -= static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(c.ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (int rc = waitTls(c, error, KVX_ERR_OCSP_SEND)) return rc;
                continue;
            }
            KVX_OPENSSL_ERROR("SSL_write");
            // ZERO_RETURN means that the peer closed the TLS session in an orderly way; it gets
            // its own code, apart from a transport or protocol failure.
            return n == 0 && error == SSL_ERROR_ZERO_RETURN ? KVX_ERR_OCSP_SEND_STALLED : KVX_ERR_OCSP_SEND;
        }
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE. SSL_write has no such flag,
        // which is what SigpipeGuard covers.
        const ssize_t n = send(c.fd, bytes, static_cast<std::size_t>(piece), MSG_NOSIGNAL);
        if (n > 0) {
            bytes += n;
            length -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return KVX_ERR_OCSP_SEND_STALLED;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return KVX_ERR_OCSP_SEND;
        const int ready = waitFor(c.fd, POLLOUT, c.timeout);
        if (ready == 0) return KVX_ERR_OCSP_TIMEOUT;
        if (ready < 0) return KVX_ERR_OCSP_SEND;
    }
    return 0;
}

// Builds header and DER body in one buffer and passes them to sendn together.
int postocsp(const Connection& c, const char* host, int port, const char* path, OCSP_REQUEST* request) {
    unsigned char* der = nullptr;
    const int derLength = i2d_OCSP_REQUEST(request, &der);
    if (derLength <= 0) return KVX_ERR_MEMORY;
    kvx_openssl_ptr<unsigned char> derOwner(der);
    // With HTTP/1.0 and no keep-alive the server closes after its answer; getresponse depends on
    // that, as it reads until the end of the stream.
    static constexpr const char kFormat[] =
        "POST %s HTTP/1.0\r\nHost: %s:%d\r\nContent-Type: application/ocsp-request\r\nContent-Length: "
        "%d\r\n\r\n";
    // A call without a buffer just counts. Path "/", host "ocsp.test", port 80 and a 100-byte body
    // give a header of 100 bytes, so total is 200.
    const int headerLength = std::snprintf(nullptr, 0, kFormat, path, host, port, derLength);
    if (headerLength < 0) return KVX_ERR_MEMORY;
    const std::size_t total = static_cast<std::size_t>(headerLength) + static_cast<std::size_t>(derLength);
    // Small requests are built without heap memory.
    unsigned char local[kLocalBuffer];
    kvx_ptr<unsigned char, std::free> heap;
    unsigned char* buffer = local;
    if (total + 1 > sizeof local) {
        heap.reset(static_cast<unsigned char*>(std::malloc(total + 1)));
        if (!heap) return KVX_ERR_MEMORY;
        buffer = heap.get();
    }
    std::snprintf(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(headerLength) + 1, kFormat, path,
                  host, port, derLength);
    // The first body byte overwrites the terminator snprintf put behind the header.
    std::memcpy(buffer + headerLength, der, static_cast<std::size_t>(derLength));
    return sendn(c, buffer, total);
}

// The first wait for the answer, with its own log lines; later waits happen inside readPiece.
int waitevent(int fd, int timeout) {
    const int ready = waitFor(fd, POLLIN, timeout);
    if (ready < 0) {
        KVLOG_E("Socket Error %s:%d err:%d", KVLOG_SOURCE, __LINE__, errno);
        return KVX_ERR_GENERAL;
    }
    if (ready == 0) {
        KVLOG_E("waitevent TIMEOUT %d", timeout);
        return KVX_ERR_OCSP_TIMEOUT;
    }
    return 0;
}

/* One read of up to length bytes: the count, 0 at the end, or -code. */
long readPiece(const Connection& c, unsigned char* into, std::size_t length) {
    for (;;) {
        if (c.ssl) {
            // getresponse asks for at most kReadPiece bytes, so the cast to int loses nothing.
            const int n = SSL_read(c.ssl, into, static_cast<int>(length));
            if (n > 0) return n;
            const int error = SSL_get_error(c.ssl, n);
            // Covers an orderly close and, through the option set in startTls, a connection that
            // ends without close_notify.
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                // Codes are negated so that they cannot be mistaken for a byte count; getresponse
                // turns the sign back.
                if (int rc = waitTls(c, error, KVX_ERR_OCSP_RECEIVE)) return -rc;
                continue;
            }
            KVX_OPENSSL_ERROR("SSL_read");
            return -KVX_ERR_OCSP_RECEIVE;
        }
        const ssize_t n = recv(c.fd, into, length, 0);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -KVX_ERR_OCSP_RECEIVE;
        const int ready = waitFor(c.fd, POLLIN, c.timeout);
        if (ready == 0) return -KVX_ERR_OCSP_TIMEOUT;
        if (ready < 0) return -KVX_ERR_OCSP_RECEIVE;
    }
}

// Reads to the end of the stream, then cuts off everything up to the first blank line. Header
// fields are not parsed, so the body is simply what remains. On success *body is a malloc buffer
// that the caller frees with std::free.
int getresponse(const Connection& c, unsigned char** body, int* bodyLength) {
    std::size_t capacity = kFirstBuffer, used = 0;
    kvx_ptr<unsigned char, std::free> buffer(static_cast<unsigned char*>(std::malloc(capacity)));
    if (!buffer) return KVX_ERR_MEMORY;
    for (;;) {
        // Keeps room for a full piece before each read: a 2048-byte buffer is still enough with
        // 1024 bytes used and grows at 1025.
        if (used + kReadPiece > capacity) {
            // At 1 MiB the buffer grows no more, so an answer is refused once more than 1047552
            // bytes are used and a full piece no longer fits.
            if (capacity >= kMaxAnswer) {
                KVLOG_E("answer longer than %zu bytes", kMaxAnswer);
                return KVX_ERR_OCSP_RECEIVE;
            }
            // If realloc fails, the old block is still valid and its owner frees it. If it
            // succeeds, the old pointer must be released before the reset, which would otherwise
            // free a block that is already gone.
            auto* grown = static_cast<unsigned char*>(std::realloc(buffer.get(), capacity * 2));
            if (!grown) return KVX_ERR_MEMORY;
            buffer.release();
            buffer.reset(grown);
            capacity *= 2;
        }
        const long n = readPiece(c, buffer.get() + used, kReadPiece);
        if (n < 0) return static_cast<int>(-n);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Taken after the loop because growing may have moved the buffer.
    const unsigned char* start = buffer.get();
    const unsigned char* end = start + used;
    const unsigned char* found = std::search(start, end, kHeaderEnd, kHeaderEnd + 4);
    if (found == end) return KVX_ERR_GENERAL;
    const std::size_t offset = static_cast<std::size_t>(found - start) + 4;
    // The body moves to the front because the caller must be able to free the pointer it gets.
    // With the blank line found at 130 and 1634 bytes used, offset is 134 and 1500 bytes move; the
    // ranges may overlap, hence memmove.
    std::memmove(buffer.get(), start + offset, used - offset);
    *bodyLength = static_cast<int>(used - offset);
    *body = buffer.release();
    return 0;
}

/* A TLS session on the socket that checks the responder's chain against the
 * platform's trusted roots (OpenSSL's default paths, SSL_CERT_FILE and
 * SSL_CERT_DIR) and its name against the URL's host. */
int startTls(int fd, const std::string& host, SslCtxPtr* context, SslPtr* session) {
    OPENSSL_init_ssl(0, nullptr);
    context->reset(SSL_CTX_new(TLS_client_method()));
    if (!*context) return KVX_ERR_MEMORY;
    SSL_CTX* ctx = context->get();
    SSL_CTX_set_cipher_list(ctx, "DEFAULT");
    SSL_CTX_set_default_verify_paths(ctx);
    // Without this an OpenSSL client completes the handshake even when the chain does not verify.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Responders often close without a TLS close_notify: that is the end.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    session->reset(SSL_new(ctx));
    if (!*session) return KVX_ERR_MEMORY;
    SSL* ssl = session->get();
    std::string name = host;
    if (!name.empty() && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    // Sixteen bytes hold an IPv6 address, the larger of the two; the parsed value is not used,
    // just whether parsing succeeded.
    unsigned char address[16];
    const bool literal =
        inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An IP literal is matched against the address entries of the certificate. It gets no SNI,
    // which carries host names only.
    if (literal ? !X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                : (!SSL_set1_host(ssl, name.c_str()) || !SSL_set_tlsext_host_name(ssl, name.c_str())))
        return KVX_ERR_MEMORY;
    if (!SSL_set_fd(ssl, fd)) return KVX_ERR_MEMORY;
    // Sets the client role without starting the handshake, so the checks configured above are in
    // place before the first byte goes out.
    SSL_set_connect_state(ssl);
    return 0;
}

/* Signs the request (a new signature each time) with SHA-1 through the key
 * handle's own methods, so a token key signs like a software key; the
 * signature's certificate list holds exactly the signer certificate. */
int signRequest(OCSP_REQUEST* request, KvXCryptHandle* signer, KvXCryptHandle* key) {
    // The signer certificate goes into the request, so a key without it is refused before anything
    // is signed.
    if (!signer || !signer->object || signer->kind != KVX_KIND_CERT) return KVX_ERR_BAD_ARGUMENT;
    // A temporary handle on the stack that borrows the request; it is not released, so the request
    // stays with its owner.
    KvXCryptHandle view = {KVX_KIND_OCSP_REQUEST, request, kvxCryptASN1OCSPRequestMethod(), nullptr};
    if (int rc = KvXCrypt_SignObject(&view, key, KVX_HASH_SHA1_ALT)) return rc;
    // add1 takes its own reference, and the signer handle keeps its certificate.
    return OCSP_request_add1_cert(request, static_cast<X509*>(signer->object)) ? 0 : KVX_ERR_MEMORY;
}

// A missing key or an empty key handle both mean that the request goes out unsigned.
bool wantsSigning(KvXCryptHandle* key) {
    return key && key->object;
}

// True for results that come from a decoded answer: 0 and the nine codes starting at
// KVX_ERR_REVOKED. A caller still gets the response object for these.
bool isAnswer(int rc) {
    return rc == 0 || (rc >= KVX_ERR_REVOKED && rc <= KVX_ERR_REVOKED + 8);
}

}  // namespace

void parseURL(const char* url, KvxOcspUrl* out) {
    std::string text = url ? url : "";
    out->scheme = kSchemePlain;
    if (strncasecmp(text.c_str(), "http://", 7) == 0) {
        text.erase(0, 7);
    } else if (strncasecmp(text.c_str(), "https://", 8) == 0) {
        text.erase(0, 8);
        out->scheme = kSchemeTls;
    }
    const std::size_t slash = text.find('/');
    std::string authority = text.substr(0, slash);
    out->path = slash == std::string::npos ? "/" : text.substr(slash);
    // A bracketed IPv6 address keeps its colons.
    const bool bracketed = !authority.empty() && authority.front() == '[';
    const std::size_t close = bracketed ? authority.find(']') : 0;
    // The search for the port starts at the closing bracket: in "[::1]:8080" that is index 4, the
    // colon is found at 5 and the host stays "[::1]". An unclosed bracket yields no port.
    const std::size_t colon = close == std::string::npos ? std::string::npos : authority.find(':', close);
    out->host = authority.substr(0, colon);
    if (colon == std::string::npos) {
        out->port = out->scheme == kSchemeTls ? kDefaultHttpsPort : kDefaultHttpPort;
        return;
    }
    int port = 0;
    // Stops at the first character that is not a digit. Once the value exceeds 100000 it no longer
    // changes, so it peaks at 1000009 and a long digit string cannot overflow the int.
    for (std::size_t i = colon + 1; i < authority.size() && authority[i] >= '0' && authority[i] <= '9'; ++i)
        port = port > 100000 ? port : port * 10 + (authority[i] - '0');
    out->port = port;
}

// Runs one exchange in fixed order: connect, optional TLS setup, send, wait, read. The first error
// ends the chain and is returned; on success the caller owns *response and frees it with
// std::free.
int kvxCryptSendOCSPRequest(OCSP_REQUEST* request, const char* url, int timeout, unsigned char** response,
                            int* responseLength, int) {
    if (!request || !url || !response || !responseLength) return KVX_ERR_BAD_ARGUMENT;
    KvxOcspUrl parts;
    parseURL(url, &parts);
    // Declared before the socket and the session, so it is destroyed after them and still covers
    // what their clean-up writes.
    SigpipeGuard noSigpipe;
    int fd = -1;
    if (int rc = doconnect(parts.host.c_str(), parts.port, timeout, &fd)) return rc;
    Kalmora::unique_fd s(fd);
    // Declared after the socket owner, so the session is freed before its descriptor is closed.
    SslCtxPtr context;
    SslPtr session;
    if (parts.scheme == kSchemeTls) {
        if (int rc = startTls(s.get(), parts.host, &context, &session)) return rc;
    }
    const Connection c = {s.get(), session.get(), timeout};
    int rc = postocsp(c, parts.host.c_str(), parts.port, parts.path.c_str(), request);
    if (rc == 0) rc = waitevent(s.get(), timeout);
    if (rc == 0) rc = getresponse(c, response, responseLength);
    // Sends close_notify without waiting for the peer's. The result is ignored, since the answer
    // has been read or rc already holds the error.
    if (session) SSL_shutdown(session.get());
    // Entries left in this thread's OpenSSL queue would mislead a later SSL_get_error, which looks
    // at that queue.
    ERR_clear_error();
    return rc;
}

// Finds the issuer, builds a request with a fresh nonce, signs it if a key is given, sends it and
// evaluates the answer against the same nonce and certificate id. The return value is either a
// failure on the way or the evaluator's verdict.
int KvXCrypt_OCSPVerifyCert(KvXCryptHandle* signer, KvXCryptHandle* signingKey, KvXCryptHandle* subject,
                            KvXCryptHandle* store, KvXCryptHandle* responder, const char* url, int timeout,
                            int, KvXCryptBlob* base64Response) {
    if (int rc = KVX_HANDLE_CHECK(subject, KVX_KIND_CERT, "hSubject")) return rc;
    if (!url || !*url) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    const EVP_MD* digest = EVP_sha1() ? EVP_sha1() : EVP_md5();
    if (!digest) return KVX_ERR_NOT_SUPPORTED;
    // The issuer comes first because an OCSP certificate id is computed from the issuer's name and
    // key together with the subject's serial number.
    KvXCryptHandle* issuerHandle = nullptr;
    if (int rc = KvXCrypt_GetCertIssuer(subject, store, &issuerHandle)) return rc;
    kvx_handle_ptr issuer(issuerHandle);
    X509* responderCert = nullptr;
    if (responder) {
        if (int rc = KVX_HANDLE_CHECK(responder, KVX_KIND_CERT, "hResponder")) return rc;
        responderCert = static_cast<X509*>(responder->object);
    }
    // Drawn anew for each call and given both to the request and to the evaluator, which ties the
    // answer to this request.
    unsigned char nonce[kNonceLength];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return KVX_ERR_GENERAL;
    OCSP_CERTID* id = nullptr;
    RequestPtr request(kvxCrypt_CreateOCSPRequest(nullptr, static_cast<X509*>(issuer->object),
                                                  static_cast<X509*>(subject->object), digest, nonce,
                                                  sizeof nonce, nullptr, &id));
    if (!request) {
        KVX_OPENSSL_ERROR("kvxCrypt_CreateOCSPRequest");
        return KVX_ERR_GENERAL;
    }
    if (wantsSigning(signingKey)) {
        if (int rc = signRequest(request.get(), signer, signingKey)) return rc;
    }
    unsigned char* body = nullptr;
    int bodyLength = 0;
    if (int rc = kvxCryptSendOCSPRequest(request.get(), url, timeout, &body, &bodyLength, 0)) return rc;
    kvx_ptr<unsigned char, std::free> answer(body);
    // Encoded before the evaluation, so the caller has the raw answer even when the verdict is an
    // error.
    if (base64Response && bodyLength > 0) {
        if (int rc = KvXCrypt_EncodeEx(body, static_cast<uint64_t>(bodyLength), base64Response, nullptr))
            return rc;
    }
    const KvxOcspExpect expect = {responderCert,
                                  static_cast<X509*>(issuer->object),
                                  static_cast<X509_STORE*>(store->object),
                                  nonce,
                                  kNonceLength,
                                  id};
    return kvxCryptEvaluateOCSPResponse(body, bodyLength, expect, nullptr);
}

// Sends a request the caller has already built, so nonce and certificate id are read back from it.
// With a signing key the caller's request object itself is changed.
int KvXCrypt_OCSPVerifyCertByOCSPReq(KvXCryptHandle* request, KvXCryptHandle* signer,
                                     KvXCryptHandle* signingKey, KvXCryptHandle* responder, const char* url,
                                     int timeout, int, KvXCryptHandle** response) {
    if (int rc = KVX_HANDLE_CHECK(request, KVX_KIND_OCSP_REQUEST, "hOCSPReq")) return rc;
    if (!response || !url || !*url) return KVX_ERR_BAD_ARGUMENT;
    KvXCryptInitialize();
    KvXCryptBlob nonce = {0, nullptr};
    if (int rc = KvXCrypt_OCSPReqGetReqExtension(request, "OCSP Nonce", 0, &nonce, nullptr)) return rc;
    kvx_mem_ptr<unsigned char> nonceOwner(nonce.data);
    // The value is the DER OCTET STRING of the nonce: two header bytes first.
    if (nonce.length < 2) return KVX_ERR_OCSP_NONCE;
    auto* req = static_cast<OCSP_REQUEST*>(request->object);
    if (OCSP_request_onereq_count(req) <= 0) return KVX_ERR_OCSP_NO_SINGLE;
    // get0 returns pointers into the request, so id is valid as long as the request handle lives.
    // The first single request is the one that gets checked.
    const OCSP_CERTID* id = OCSP_onereq_get0_id(OCSP_request_onereq_get0(req, 0));
    X509* responderCert = nullptr;
    if (responder) {
        if (int rc = KVX_HANDLE_CHECK(responder, KVX_KIND_CERT, "hResponder")) return rc;
        responderCert = static_cast<X509*>(responder->object);
    }
    if (wantsSigning(signingKey)) {
        if (int rc = signRequest(req, signer, signingKey)) return rc;
    }
    unsigned char* body = nullptr;
    int bodyLength = 0;
    if (int rc = kvxCryptSendOCSPRequest(req, url, timeout, &body, &bodyLength, 0)) return rc;
    kvx_ptr<unsigned char, std::free> answer(body);
    // Issuer and store are null because this entry point receives neither. An 18-byte extension
    // value leaves a nonce of 16 bytes after the two header bytes.
    const KvxOcspExpect expect = {
        responderCert, nullptr, nullptr, nonce.data + 2, static_cast<int>(nonce.length - 2), id};
    OCSP_RESPONSE* decoded = nullptr;
    const int rc = kvxCryptEvaluateOCSPResponse(body, bodyLength, expect, &decoded);
    // A revoked certificate is still an answer: the response handle is then set although the
    // return code is not 0, and the caller has to release it.
    if (!isAnswer(rc)) return rc;
    ResponsePtr owner(decoded);
    // If no handle can be made, owner frees the decoded response; after success the handle owns
    // it, so owner must let go.
    if (int handleRc = kvxCryptCreateHandle(response, KVX_KIND_OCSP_RESPONSE, decoded,
                                            kvxCryptASN1OCSPResponseMethod(), nullptr))
        return handleRc;
    owner.release();
    return rc;
}
