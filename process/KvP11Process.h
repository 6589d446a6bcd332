/* The PKCS#11 module's process-wide state: its use count and its login state. PKCS#11 keeps
 * both per process, not per caller, so they belong to libKalmoraProcess.so, which every
 * adapter copy links and which is never unloaded: one owner, whatever copy calls. */
#pragma once

#include "KvProcessBinding.h"

/* Initialises the module for its first user (with OS locking, so two copies may call it at
 * once) and counts every further user; CKR_CRYPTOKI_ALREADY_INITIALIZED when someone else
 * initialised it. The caller's flags are kept, its mutex callbacks are not: they would live
 * in a copy that may be unloaded while the module stays initialised. */
KVPROCESS_API CK_RV kvp11ProcessInitialise(const KvXP11FunctionList* binding,
                                           const CK_C_INITIALIZE_ARGS* args);
/* One user less; the last finalises the module when we initialised it. */
KVPROCESS_API CK_RV kvp11ProcessFinalise(const KvXP11FunctionList* binding);
/* Finalises and initialises the module again for every user; its logins are gone. */
KVPROCESS_API CK_RV kvp11ProcessReinitialise(const KvXP11FunctionList* binding,
                                             const CK_C_INITIALIZE_ARGS* args);

/* A user login on the session's token. Logged in by another of our sessions with the same
 * PIN, the session shares that login; with another PIN it waits a moment for that login to
 * end and lets the token judge the PIN, else answers CKR_USER_ANOTHER_ALREADY_LOGGED_IN. */
KVPROCESS_API CK_RV kvp11ProcessLogin(const KvXP11FunctionList* binding, CK_SLOT_ID slot,
                                      CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG length);
/* Ends the session's share of the login; the token logs out with the last share. A session
 * without a share logs out only a login that none of ours holds. */
KVPROCESS_API CK_RV kvp11ProcessLogout(const KvXP11FunctionList* binding, CK_SLOT_ID slot,
                                       CK_SESSION_HANDLE session);
/* Closes the session, giving up its share of the login first. */
KVPROCESS_API CK_RV kvp11ProcessCloseSession(const KvXP11FunctionList* binding, CK_SLOT_ID slot,
                                             CK_SESSION_HANDLE session);
/* The user PIN changed: a shared login goes on with the new one. */
KVPROCESS_API void kvp11ProcessPinChanged(const KvXP11FunctionList* binding, CK_SLOT_ID slot,
                                          const CK_UTF8CHAR* pin, CK_ULONG length);
