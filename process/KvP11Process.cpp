/* The module's use count and login state, owned by libKalmoraProcess.so (see KvP11Process.h).
 * One lock guards both; it is held across C_Initialize, C_Finalize, C_Login and C_Logout, so
 * no copy finalises or logs out while another copy is in the middle of logging in. */
#include "KvP11Process.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace {

/* Another page's one-call PIN check or signature holds the login for milliseconds: a login
 * with another PIN waits that long. A page that keeps its login across calls (sign init,
 * update, final) is not waited for: 9066, another login holds the token, and the page may
 * ask again. Calls on one listener run one after another, so a longer wait would only hold
 * up the holder's own next call. */
constexpr auto kLoginWait = std::chrono::seconds(1);

/* Our sessions logged in on one token, and a salted digest of the PIN the token accepted:
 * a page giving that PIN shares the login, any other PIN goes to the token. */
struct Login {
    std::set<CK_SESSION_HANDLE> shares;
    unsigned char salt[16] = {};
    unsigned char digest[32] = {};
    ~Login() {
        OPENSSL_cleanse(salt, sizeof salt);
        OPENSSL_cleanse(digest, sizeof digest);
    }
};

struct Module {
    int users = 0;
    bool initialisedByUs = false;  // a module someone else initialised is never finalised by us
    std::map<CK_SLOT_ID, Login> logins;
};

/* Made once and never destroyed: copies may still finalise while the process exits. */
struct State {
    std::mutex lock;
    std::condition_variable loginEnded;
    std::map<void*, Module> modules;
};
State& state() {
    static State* shared = new State;
    return *shared;
}

bool pinDigest(const unsigned char* salt, std::size_t saltLength, const CK_UTF8CHAR* pin, CK_ULONG length,
               unsigned char* out) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) &&
              EVP_DigestUpdate(context, salt, saltLength) && EVP_DigestUpdate(context, pin, length) &&
              EVP_DigestFinal_ex(context, out, nullptr);
    EVP_MD_CTX_free(context);
    return ok;
}

bool remember(Login& login, const CK_UTF8CHAR* pin, CK_ULONG length) {
    return RAND_bytes(login.salt, sizeof login.salt) == 1 &&
           pinDigest(login.salt, sizeof login.salt, pin, length, login.digest);
}

bool samePin(const Login& login, const CK_UTF8CHAR* pin, CK_ULONG length) {
    unsigned char digest[sizeof login.digest];
    const bool same = pinDigest(login.salt, sizeof login.salt, pin, length, digest) &&
                      CRYPTO_memcmp(digest, login.digest, sizeof digest) == 0;
    OPENSSL_cleanse(digest, sizeof digest);
    return same;
}

/* Mutexes for a module that cannot take the system's own; they live as long as the process. */
CK_RV createMutex(void** out) {
    auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    if (!mutex) return CKR_HOST_MEMORY;
    pthread_mutex_init(mutex, nullptr);
    *out = mutex;
    return CKR_OK;
}
CK_RV destroyMutex(void* mutex) {
    pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex));
    std::free(mutex);
    return CKR_OK;
}
CK_RV lockMutex(void* mutex) {
    return pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_MUTEX_BAD;
}
CK_RV unlockMutex(void* mutex) {
    return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) == 0 ? CKR_OK : CKR_MUTEX_BAD;
}

CK_RV initialiseModule(const KvXP11FunctionList* binding, const CK_C_INITIALIZE_ARGS* callerArgs) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = (callerArgs ? callerArgs->flags : 0) | CKF_OS_LOCKING_OK;
    CK_RV rv = binding->C_Initialize(&args);
    if (rv != CKR_CANT_LOCK) return rv;
    args.flags &= ~static_cast<CK_FLAGS>(CKF_OS_LOCKING_OK);
    args.CreateMutex = createMutex;
    args.DestroyMutex = destroyMutex;
    args.LockMutex = lockMutex;
    args.UnlockMutex = unlockMutex;
    return binding->C_Initialize(&args);
}

Login* findLogin(State& s, const KvXP11FunctionList* binding, CK_SLOT_ID slot) {
    auto module = s.modules.find(binding->module);
    if (module == s.modules.end()) return nullptr;
    auto login = module->second.logins.find(slot);
    return login == module->second.logins.end() ? nullptr : &login->second;
}

bool heldByOthers(State& s, const KvXP11FunctionList* binding, CK_SLOT_ID slot) {
    const Login* login = findLogin(s, binding, slot);
    return login && !login->shares.empty();
}

/* Gives up the session's share; the last share logs the token out. */
CK_RV dropShare(State& s, const KvXP11FunctionList* binding, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                bool* wasShare) {
    *wasShare = false;
    Login* login = findLogin(s, binding, slot);
    if (!login || login->shares.erase(session) == 0) return CKR_OK;
    *wasShare = true;
    if (!login->shares.empty()) return CKR_OK;
    s.modules[binding->module].logins.erase(slot);
    const CK_RV rv = binding->C_Logout(session);
    s.loginEnded.notify_all();
    return rv;
}

}  // namespace

CK_RV kvp11ProcessInitialise(const KvXP11FunctionList* binding, const CK_C_INITIALIZE_ARGS* args) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    Module& module = s.modules[binding->module];
    CK_RV rv = CKR_OK;
    if (module.users == 0) {
        rv = initialiseModule(binding, args);
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            s.modules.erase(binding->module);
            return rv;
        }
        module.initialisedByUs = rv == CKR_OK;
    }
    ++module.users;
    return rv;
}

CK_RV kvp11ProcessFinalise(const KvXP11FunctionList* binding) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.modules.find(binding->module);
    if (it == s.modules.end() || --it->second.users > 0) return CKR_OK;
    const bool ours = it->second.initialisedByUs;
    s.modules.erase(it);
    s.loginEnded.notify_all();
    return ours ? binding->C_Finalize(nullptr) : CKR_OK;
}

CK_RV kvp11ProcessReinitialise(const KvXP11FunctionList* binding, const CK_C_INITIALIZE_ARGS* args) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    binding->C_Finalize(nullptr);
    const CK_RV rv = initialiseModule(binding, args);
    Module& module = s.modules[binding->module];
    module.initialisedByUs = rv == CKR_OK;
    module.logins.clear();
    s.loginEnded.notify_all();
    return rv;
}

CK_RV kvp11ProcessLogin(const KvXP11FunctionList* binding, CK_SLOT_ID slot, CK_SESSION_HANDLE session,
                        CK_UTF8CHAR* pin, CK_ULONG length) {
    State& s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    if (Login* login = findLogin(s, binding, slot)) {
        // The module answers a session for its own login.
        if (login->shares.count(session)) return binding->C_Login(session, CKU_USER, pin, length);
        if (!login->shares.empty() && samePin(*login, pin, length)) {
            login->shares.insert(session);
            return CKR_OK;
        }
        if (!s.loginEnded.wait_for(hold, kLoginWait, [&] { return !heldByOthers(s, binding, slot); }))
            return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    }
    CK_RV rv = binding->C_Login(session, CKU_USER, pin, length);
    if (rv == CKR_USER_ALREADY_LOGGED_IN) {
        // No session of ours holds it (a vendor login, a session closed without logout): the
        // token must still judge this PIN.
        binding->C_Logout(session);
        rv = binding->C_Login(session, CKU_USER, pin, length);
    }
    if (rv != CKR_OK) return rv;
    Login& login = s.modules[binding->module].logins[slot];
    login.shares.insert(session);
    // Without a digest no later page can share the login; it waits for the token instead.
    if (!remember(login, pin, length)) OPENSSL_cleanse(login.digest, sizeof login.digest);
    return rv;
}

CK_RV kvp11ProcessLogout(const KvXP11FunctionList* binding, CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    bool wasShare = false;
    const CK_RV rv = dropShare(s, binding, slot, session, &wasShare);
    if (wasShare) return rv;
    // Logging out here would end the login of the sessions that hold it.
    if (heldByOthers(s, binding, slot)) return CKR_USER_NOT_LOGGED_IN;
    return binding->C_Logout(session);
}

CK_RV kvp11ProcessCloseSession(const KvXP11FunctionList* binding, CK_SLOT_ID slot,
                               CK_SESSION_HANDLE session) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    bool wasShare = false;
    dropShare(s, binding, slot, session, &wasShare);
    return binding->C_CloseSession(session);
}

void kvp11ProcessPinChanged(const KvXP11FunctionList* binding, CK_SLOT_ID slot, const CK_UTF8CHAR* pin,
                            CK_ULONG length) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    Login* login = findLogin(s, binding, slot);
    if (login && !login->shares.empty() && !remember(*login, pin, length))
        OPENSSL_cleanse(login->digest, sizeof login->digest);
}
