// The daemon's start-up and its HTTPS front end: six loopback listeners, the checks every
// request passes (method, TLS version, host, origin, console user) and the JSON reply.
#pragma once

#include <atomic>
#include <cstdarg>
#include <optional>
#include <string>

#include <microhttpd.h>
#include <sys/socket.h>

#include "Json.h"
#include "KalmoraBody.h"
#include "KalmoraForm.h"
#include "KalmoraLimits.h"

// Set by KalmoraFinal; the main loop ends when it is.
extern std::atomic<bool> KalmoraClose;

// One request, stored as the connection's context from its first callback to its completion.
struct connection_info_struct {
    int kind = 0;  // 0 new, 1 POST with its body's decoder, 2 any other method
    const char* host = nullptr;
    // The Origin header as the library holds it until the request completes, "(null)" without
    // one, or refererOrigin.
    const char* origin = "(null)";
    std::string refererOrigin;  // scheme and host of the Referer, where the origin comes from it
    const char* referer = nullptr;
    const char* connection = nullptr;            // the Connection header
    std::optional<FormField> form;               // a URL-encoded body's decoder
    MHD_PostProcessor* postProcessor = nullptr;  // the library's, for a multipart body
    KalmoraMapPtr reply;
    RequestBody body;          // the "Parameter" values in arrival order
    size_t bodyBytes = 0;      // their size, also beyond the cap, where body is no longer kept
    size_t declaredBytes = 0;  // the most the body can come to (declared length, or the cap)
    // Taken before the body's first byte is kept; when it cannot be, nothing of the body is.
    KalmoraLimits::PendingShare pending;
    bool bodyRefused = false;  // over the pending-bytes budget, or memory short
    ~connection_info_struct();
};

MHD_Daemon* StartDaemon(unsigned flags, const sockaddr* address, const char* cert, const char* key,
                        const char* priorities);
MHD_Result apc(void* context, const sockaddr* address, socklen_t length);
MHD_Result answer_to_connection(void* context, MHD_Connection* connection, const char* url,
                                const char* method, const char* version, const char* uploadData,
                                size_t* uploadDataSize, void** connectionContext);
MHD_Result iterate_post(void* record, MHD_ValueKind kind, const char* key, const char* fileName,
                        const char* contentType, const char* transferEncoding, const char* data,
                        uint64_t offset, size_t size);
MHD_Result set_response(MHD_Connection* connection, connection_info_struct* record, bool preflight);
void request_completed(void* context, MHD_Connection* connection, void** connectionContext,
                       MHD_RequestTerminationCode code);
void MHD_Logger(void* context, const char* format, va_list arguments);
void KalmoraFinal();

// The program: start-up, the main-thread loop and the end sequence; answers the exit status.
int KalmoraMain();
