// Keep-alive HTTPS client (see TlsClient.h).
#include "TlsClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "RigProcess.h"

namespace KalmoraRig {

// Keeps one blocking TLS connection to a loopback port and runs HTTP/1.1 over it. post() connects
// on demand, writes the request and reads the reply through exchange(), while send() and receive()
// split those halves for callers that need them apart. A null ssl_ means there is no connection,
// and disconnect() restores that state.
TlsClient::TlsClient(unsigned short port, std::string origin) : port_(port), origin_(std::move(origin)) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(context_, SSL_VERIFY_NONE, nullptr);
}

TlsClient::~TlsClient() {
    disconnect();
    SSL_CTX_free(context_);
}

bool TlsClient::connect() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopbackAddress(port_);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A failed socket() is caught here too, since connecting on descriptor -1 fails.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        disconnect();
        return false;
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) {
        disconnect();
        return false;
    }
    return true;
}

void TlsClient::disconnect() {
    // SSL_set_fd leaves the descriptor to the caller, so SSL_free does not close it and both need
    // releasing.
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

bool TlsClient::exchange(const std::string& request, int& status, std::string& body) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return false;
    return receive(status, body);
}

bool TlsClient::receive(int& status, std::string& body) {
    if (!ssl_) return false;
    std::string data;
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    long length = -1;
    for (;;) {
        // With headerEnd 40 and length 5, the reply is complete at 49 bytes: headers, the 4-byte
        // blank line, then the body.
        if (headerEnd != std::string::npos && length >= 0 && data.size() >= headerEnd + 4 + length) break;
        int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
            const char* field = strcasestr(data.c_str(), "\r\nContent-Length:");
            // 17 is the length of the searched text, line break included. A match past the headers
            // is body text and is ignored; without the field the body counts as empty.
            length = field && field < data.c_str() + headerEnd ? atol(field + 17) : 0;
        }
    }
    // The code starts at offset 9, just after "HTTP/1.1 ".
    status = data.size() > 12 ? atoi(data.c_str() + 9) : 0;
    body = data.substr(headerEnd + 4, static_cast<size_t>(length));
    return true;
}

bool TlsClient::post(const std::string& formBody, int& status, std::string& body) {
    std::string request = "POST / HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                          "\r\nOrigin: " + origin_ +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(formBody.size()) + "\r\n\r\n" + formBody;
    // The server may have dropped an idle connection, which shows only when the exchange fails, so
    // a second attempt uses a fresh one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!ssl_ && !connect()) return false;
        if (exchange(request, status, body)) return true;
        disconnect();
    }
    return false;
}

bool TlsClient::send(const std::string& bytes) {
    if (!ssl_ && !connect()) return false;
    for (size_t sent = 0; sent < bytes.size();) {
        // SSL_write takes an int length, so large input goes in pieces of at most 1 MiB.
        const int n = SSL_write(ssl_, bytes.data() + sent,
                                static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20)));
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool TlsClient::waitClosed(int seconds) {
    if (!ssl_) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd watch{fd_, POLLIN, 0};
        // Bytes OpenSSL has already decrypted do not wake poll(), so they are checked first. A
        // timeout or interruption goes back to the deadline test.
        if (SSL_pending(ssl_) == 0 && poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        // Data that still arrives is discarded; only a failed read counts as the end.
        if (SSL_read(ssl_, buffer, sizeof buffer) <= 0) {
            disconnect();
            return true;
        }
    }
}

}  // namespace KalmoraRig
