// Server authentication: the adapter hands out an encrypted random number and expects the
// encryption of the number derived from it, under the key shared with the bank's side.
#include <algorithm>
#include <cstring>

#include "RendwickKvCrypt.h"
#include "ServerKey.h"
#include "Tool.h"

namespace {

constexpr size_t kKeptChars = 39;

void keep(char* target, size_t size, const char* text) {
    std::strncpy(target, text, std::min(kKeptChars, size - 1));
    target[size - 1] = '\0';
}

}  // namespace

extern "C" {

int GetM(char** challenge, char** response) {
    return kvServerKeyChallenge(challenge, response);
}

char* GetServerAuth(void) {
    char* challenge = nullptr;
    char* response = nullptr;
    rtn = giErrno = GetM(&challenge, &response);
    if (rtn != 0) return nullptr;
    keep(ServerAuth, sizeof(ServerAuth), challenge);
    keep(ServerResponse, sizeof(ServerResponse), response);
    KvCryptMemFree(challenge);
    KvCryptMemFree(response);
    return newMem(ServerAuth);
}

int VerifyServerResponse(const char* response) {
    rtn = KVCRYPT_SERVER_RESPONSE;
    if (ServerResponse[0] != '\0' && response != nullptr && std::strcmp(response, ServerResponse) == 0) {
        rtn = 0;
        bInitial = 1;
    }
    return giErrno = rtn;
}

}  // extern "C"
