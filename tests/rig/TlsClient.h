// A small HTTPS client on OpenSSL for load and concurrency runs: one keep-alive connection
// that posts form bodies and reads replies with a Content-Length, reconnecting when the
// server closed it.
#pragma once

#include <string>

#include <openssl/ssl.h>

namespace KalmoraRig {

class TlsClient {
  public:
    explicit TlsClient(unsigned short port, std::string origin = "https://localhost:8443");
    ~TlsClient();
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // POSTs the form body; false when no reply could be had (the connection is then closed).
    bool post(const std::string& formBody, int& status, std::string& body);
    // Raw bytes over the connection (made when there is none), for requests left unfinished.
    bool send(const std::string& bytes);
    // The reply to a request whose bytes went by send(); false when none came.
    bool receive(int& status, std::string& body);
    // Waits up to the given seconds for the server to end the connection; true when it did.
    bool waitClosed(int seconds);

  private:
    bool connect();
    void disconnect();
    bool exchange(const std::string& request, int& status, std::string& body);

    unsigned short port_;
    std::string origin_;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
};

}  // namespace KalmoraRig
