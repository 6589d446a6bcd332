/* Module binding and the PKCS#11 context: loading the module, the entry-point
 * table, initialisation, the slot list and the locking callbacks. */
#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "KvP11Lib.h"
#include "KvP11ModulePath.h"
#include "KvP11Process.h"

namespace {

/* Stand-ins for vendor entry points the module does not export. */
CK_RV unsupportedLoginBegin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_ULONG*, CK_ULONG*) {
    // The outputs are left unwritten, so a caller must look at the result before it reads either
    // count. Having a function here that refuses, instead of a null pointer, lets callers go
    // through the table without testing the entry first.
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV unsupportedLoginNext(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG, CK_ULONG*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV unsupportedLoginEnd(CK_SESSION_HANDLE, CK_USER_TYPE) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV unsupportedSetUserInfo(void*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
// The parameter list has to match KvXP11_C_TokenInitWithConfig exactly, including the
// configuration passed by value. Otherwise the conditional expression that chooses between this
// function and the module's own entry no longer compiles.
CK_RV unsupportedTokenInitWithConfig(CK_SLOT_ID, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR*, KvXP11TokenConfig) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
CK_RV unsupportedPinFormatLevel(CK_SESSION_HANDLE, CK_BYTE*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// F is the function-pointer type of the table entry, so the fallback is checked against the same
// signature the symbol is cast to. The cast of the symbol itself is unchecked: a module that
// exports the name with other parameters would be called wrongly.
template <class F>
F lookup(void* module, const char* name, F fallback) {
    void* symbol = dlsym(module, name);
    return symbol ? reinterpret_cast<F>(symbol) : fallback;
}

// Deleter of the unique_ptr in initialise and last step of KvXP11_Final. The module handle may
// still be null, as when kvp11ModuleFile gives no path after the table was allocated, and then
// only the memory is freed. The handle is closed first because it is stored inside the block being
// freed.
void releaseBinding(KvXP11FunctionList* binding) {
    if (!binding) return;
    if (binding->module) dlclose(binding->module);
    std::free(binding);
}

// Drops the slot list only. The binding, slotIndex and option stay as they are, so the caller
// deals with the binding itself. Calling it twice is harmless, since the pointer is nulled and
// free accepts null.
void clearContext(KvXP11Context* context) {
    std::free(context->slotList);
    context->slotList = nullptr;
    context->slotCount = 0;
}

/* Steps after C_Initialize: the slot list with a token, and the labels logged. */
CK_ULONG readSlots(KvXP11Context* context) {
    // Uses the usual two-call pattern of PKCS#11: the first call, with a null list, asks for the
    // count, and the second fills an array of that size. The context is written only after both
    // succeed, so a failure leaves its slot fields as they were. Codes are returned raw and the
    // callers pass them to KvXP11_ErrorCode.
    KvXP11FunctionList* f = context->binding;
    CK_ULONG count = 0;
    CK_RV rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
    KVLOG_D("SlotCount %lu", count);
    // A successful call with no slots is turned into an error, so a CKR_OK from this function
    // means at least one slot. It also keeps calloc from being asked for zero elements.
    if (rv == CKR_OK && count == 0) rv = CKR_TOKEN_NOT_PRESENT;
    if (rv != CKR_OK) return rv;
    auto* list = static_cast<CK_SLOT_ID*>(std::calloc(count, sizeof(CK_SLOT_ID)));
    if (!list) return KVP11_RTN_MEMORY_ALLOCATE_FAIL;
    // Tokens can come or go between the two calls. If one was removed, count shrinks and the
    // smaller number is stored; if one was added, the module reports that the array is too small
    // and the error path frees it.
    rv = f->C_GetSlotList(CK_TRUE, list, &count);
    if (rv == CKR_OK && count == 0) rv = CKR_TOKEN_NOT_PRESENT;
    if (rv != CKR_OK) {
        std::free(list);
        return rv;
    }
    context->slotList = list;
    context->slotCount = count;
    for (CK_ULONG i = 0; i < count; ++i) {
        // The result of C_GetTokenInfo is not checked because the label is only logged. The zeroed
        // structure makes a failed call that writes nothing log an empty label.
        CK_TOKEN_INFO info{};
        f->C_GetTokenInfo(list[i], &info);
        // PKCS#11 pads the 32-byte label with blanks and does not end it with a NUL. The extra
        // zeroed byte ends the string for %s.
        char label[sizeof info.label + 1] = {};
        std::memcpy(label, info.label, sizeof info.label);
        KVLOG_D("Slot[%lu] : %s", i, label);
    }
    return CKR_OK;
}

// Common body of the init functions. A null callerArgs means the caller brings no locking table of
// its own. Errors are passed on under the name "initialise", since __func__ names this function
// and not the exported one that was called.
CK_ULONG initialise(KvXP11Context* context, const char* path, CK_C_INITIALIZE_ARGS* callerArgs) {
    if (!context) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    // Whatever the context held is overwritten, not freed, so a bound context must go through
    // KvXP11_Final before it is initialised again. This also resets option and slotIndex: a flag
    // word has to be set after initialisation to last.
    std::memset(context, 0, sizeof *context);
    // The table is owned here until the release at the end, so each early return below frees it
    // and closes the module if one is recorded. calloc matters: releaseBinding relies on a null
    // module until dlopen has succeeded.
    std::unique_ptr<KvXP11FunctionList, void (*)(KvXP11FunctionList*)> binding(
        static_cast<KvXP11FunctionList*>(std::calloc(1, sizeof(KvXP11FunctionList))), releaseBinding);
    if (!binding) return KvXP11_ErrorCode(__func__, KVP11_RTN_MEMORY_ALLOCATE_FAIL);
    const std::string file = kvp11ModuleFile(path);
    if (file.empty()) return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    // RTLD_LOCAL keeps the module's symbols out of the global scope. PKCS#11 modules export the
    // same C_ names, and they must not resolve to one another.
    void* module = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        KVLOG_E("LoadLibrary '%s' '%s'", file.c_str(), dlerror());
        return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    }
    CK_RV rv = KvXP11_LoadLibraryProcessByFuncList(module, binding.get());
    // Recorded before rv is tested, so that the deleter also closes the module when filling the
    // table failed.
    binding->module = module;
    if (rv != CKR_OK) {
        KVLOG_E("KvXP11_LoadLibraryProcessByFuncList %lX", rv);
        return KvXP11_ErrorCode(__func__, rv);
    }
    // strncpy adds no NUL when the source fills the space. Copying one byte less than the array
    // leaves the last byte from calloc as the end; a longer path is cut off.
    std::strncpy(binding->path, file.c_str(), sizeof binding->path - 1);
    // Every copy shares the module's initialisation, and the first user's locking choice.
    rv = kvp11ProcessInitialise(binding.get(), callerArgs);
    KVLOG_D("C_Initialize %lX", rv);
    // An already initialised module is usable, for instance when another part of the process
    // called C_Initialize first, so that code counts as success.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return KvXP11_ErrorCode(__func__, rv);
    // readSlots calls the module through context->binding, so the pointer is lent to the context
    // while the unique_ptr still owns it.
    context->binding = binding.get();
    rv = readSlots(context);
    if (rv != CKR_OK) {
        // Undoes the initialisation while the module is still loaded. The context's pointer is
        // then cleared because the unique_ptr frees the table on return and would leave it
        // dangling.
        kvp11ProcessFinalise(context->binding);
        clearContext(context);
        context->binding = nullptr;
        return KvXP11_ErrorCode(__func__, rv);
    }
    binding.release();
    return KVP11_RTN_OK;
}

// Four callbacks with flags 0 tell a PKCS#11 module that several threads will call it and that it
// must lock through these functions, not through the system's own mutexes.
const CK_C_INITIALIZE_ARGS kSyncMutex = {
    KvXP11_CreateMutex, KvXP11_DestroyMutex, KvXP11_LockMutex, KvXP11_UnlockMutex, 0, nullptr};

}  // namespace

// Tests whether a file looks like a PKCS#11 module without calling into it: it is loaded, three
// names are looked up and it is closed again. A file that cannot be loaded and one that lacks a
// name give different codes.
CK_ULONG KvXP11_CheckLibrary(const char* path) {
    const std::string file = kvp11ModuleFile(path);
    if (file.empty()) return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    void* module = dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        KVLOG_E("LoadLibrary '%s' '%s'", file.c_str(), dlerror());
        return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    }
    // The result is reduced to a bool before dlclose, since symbol addresses mean nothing once the
    // module is unloaded.
    const bool usable = dlsym(module, "C_GetFunctionList") && dlsym(module, "C_CreateObject") &&
                        dlsym(module, "C_SignUpdate");
    dlclose(module);
    if (!usable) {
        KVLOG_E("Wrong library '%s'", path);
        return KvXP11_ErrorCode(__func__, CKR_ARGUMENTS_BAD);
    }
    return KVP11_RTN_OK;
}

// The early returns come before the first write, so a failure leaves the table untouched. On
// success it holds copies of the pointers, which stay valid only while the module is loaded. The
// caller records the module handle and path itself.
CK_RV KvXP11_LoadLibraryProcessByFuncList(void* module, KvXP11FunctionList* out) {
    if (!module || !out) return CKR_ARGUMENTS_BAD;
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
    if (!getList) return CKR_FUNCTION_NOT_SUPPORTED;
    CK_FUNCTION_LIST* list = nullptr;
    if (getList(&list) != CKR_OK || !list) return CKR_FUNCTION_FAILED;
    out->C_Initialize = list->C_Initialize;
    out->C_GetSlotList = list->C_GetSlotList;
    out->C_Finalize = list->C_Finalize;
    out->C_GetSlotInfo = list->C_GetSlotInfo;
    out->C_GetTokenInfo = list->C_GetTokenInfo;
    out->C_InitToken = list->C_InitToken;
    out->C_OpenSession = list->C_OpenSession;
    out->C_Login = list->C_Login;
    out->C_InitPIN = list->C_InitPIN;
    out->C_Logout = list->C_Logout;
    out->C_CloseSession = list->C_CloseSession;
    out->C_GetSessionInfo = list->C_GetSessionInfo;
    out->C_SetPIN = list->C_SetPIN;
    out->C_FindObjectsInit = list->C_FindObjectsInit;
    out->C_FindObjects = list->C_FindObjects;
    out->C_FindObjectsFinal = list->C_FindObjectsFinal;
    out->C_CreateObject = list->C_CreateObject;
    out->C_GetAttributeValue = list->C_GetAttributeValue;
    out->C_DestroyObject = list->C_DestroyObject;
    out->C_DigestInit = list->C_DigestInit;
    out->C_Digest = list->C_Digest;
    out->C_DigestUpdate = list->C_DigestUpdate;
    out->C_DigestFinal = list->C_DigestFinal;
    out->C_GenerateKey = list->C_GenerateKey;
    out->C_GenerateKeyPair = list->C_GenerateKeyPair;
    out->C_EncryptInit = list->C_EncryptInit;
    out->C_Encrypt = list->C_Encrypt;
    out->C_DecryptInit = list->C_DecryptInit;
    out->C_Decrypt = list->C_Decrypt;
    out->C_SignInit = list->C_SignInit;
    out->C_Sign = list->C_Sign;
    out->C_VerifyInit = list->C_VerifyInit;
    out->C_Verify = list->C_Verify;
    out->C_EncryptUpdate = list->C_EncryptUpdate;
    out->C_EncryptFinal = list->C_EncryptFinal;
    out->C_DecryptUpdate = list->C_DecryptUpdate;
    out->C_DecryptFinal = list->C_DecryptFinal;
    out->C_SignUpdate = list->C_SignUpdate;
    out->C_SignFinal = list->C_SignFinal;
    out->C_VerifyUpdate = list->C_VerifyUpdate;
    out->C_VerifyFinal = list->C_VerifyFinal;
    out->C_VerifyRecoverInit = list->C_VerifyRecoverInit;
    out->C_VerifyRecover = list->C_VerifyRecover;
    out->C_SetAttributeValue = list->C_SetAttributeValue;
    out->C_WrapKey = list->C_WrapKey;
    out->C_UnwrapKey = list->C_UnwrapKey;
    out->C_DeriveKey = list->C_DeriveKey;
    out->C_DigestKey = list->C_DigestKey;
    out->C_GenerateRandom = list->C_GenerateRandom;
    out->C_CloseAllSessions = list->C_CloseAllSessions;
    // The vendor's login functions are not members of the standard function list, so they are
    // looked up by exported name.
    out->C_LoginBegin = lookup<KvXP11_C_LoginBegin>(module, "C_LoginBegin", unsupportedLoginBegin);
    out->C_LoginNext = lookup<KvXP11_C_LoginNext>(module, "C_LoginNext", unsupportedLoginNext);
    out->C_LoginEnd = lookup<KvXP11_C_LoginEnd>(module, "C_LoginEnd", unsupportedLoginEnd);
    out->C_Ext_SetUserInfo =
        lookup<KvXP11_C_Ext_SetUserInfo>(module, "C_Ext_SetUserInfo", unsupportedSetUserInfo);
    out->C_GetUserPINFormatLevel =
        lookup<KvXP11_C_GetUserPINFormatLevel>(module, "C_GetUserPINFormatLevel", unsupportedPinFormatLevel);
    // This lookup is done by hand because its result is needed twice: as the table entry and as
    // the sign that the longer vendor list may be read.
    auto tokenInit = dlsym(module, "C_TokenInitWithConfig");
    out->C_TokenInitWithConfig = tokenInit ? reinterpret_cast<KvXP11_C_TokenInitWithConfig>(tokenInit)
                                           : unsupportedTokenInitWithConfig;
    // A standard list ends at C_WaitForSlotEvent; reading past it reads another
    // object's memory. Only the vendor's middleware, which exports its own
    // token-initialisation entry, carries the two slot-parameter words there.
    out->C_GetSlotParameter = nullptr;
    out->C_SetSlotParameter = nullptr;
    if (tokenInit) {
        const auto* vendor = reinterpret_cast<const KvXP11VendorFunctionList*>(list);
        out->C_GetSlotParameter = vendor->C_GetSlotParameter;
        out->C_SetSlotParameter = vendor->C_SetSlotParameter;
    }
    return CKR_OK;
}

CK_ULONG KvXP11_MTInit(KvXP11Context* context, const char* path) {
    return initialise(context, path, nullptr);
}

CK_ULONG KvXP11_InitEx(KvXP11Context* context, const char* path, CK_C_INITIALIZE_ARGS* args) {
    const CK_ULONG rv = initialise(context, path, args);
    KVLOG_D("KvXP11_InitEx %lX", rv);
    return rv;
}

CK_ULONG KvXP11_Init(KvXP11Context* context, const char* path) {
    return KvXP11_InitEx(context, path, nullptr);
}

// Initialises a bound module again without unloading it: table and module handle are kept, and the
// slot list is read anew.
CK_ULONG KvXP11_ReInit(KvXP11Context* context, const char* path, CK_C_INITIALIZE_ARGS* callerArgs) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    KvXP11FunctionList* f = context->binding;
    // The old list goes first, so if the initialisation fails the context has no slots and
    // KvXP11_SetCurrentSlot refuses each index.
    clearContext(context);
    CK_RV rv = kvp11ProcessReinitialise(f, callerArgs);
    KVLOG_D("C_Initialize %lX", rv);
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) return KvXP11_ErrorCode(__func__, rv);
    const CK_ULONG slotIndex = context->slotIndex;
    rv = readSlots(context);
    context->slotIndex = slotIndex;
    // The module stays initialised for its users: their count finalises it.
    if (rv != CKR_OK) clearContext(context);
    return KvXP11_ErrorCode(__func__, rv);
}

CK_ULONG KvXP11_Final(KvXP11Context* context) {
    if (!context) return KvXP11_ErrorCode(__func__, KVP11_RTN_LIBRARY_NOT_LOAD);
    if (!context->binding) {
        clearContext(context);
        return KvXP11_ErrorCode(__func__, KVP11_RTN_LIBRARY_NOT_LOAD);
    }
    // The module must be finalised before releaseBinding may unload its code. The binding is
    // released whatever the result, so a failed finalise is reported but cannot be retried on this
    // context.
    const CK_RV rv = kvp11ProcessFinalise(context->binding);
    KVLOG_D("C_Finalize %lX", rv);
    releaseBinding(context->binding);
    context->binding = nullptr;
    clearContext(context);
    return KvXP11_ErrorCode(__func__, rv);
}

// With slotCount 2 the indexes 0 and 1 are accepted and 2 is refused. A refused index leaves the
// current slot unchanged.
CK_ULONG KvXP11_SetCurrentSlot(KvXP11Context* context, CK_ULONG index) {
    if (!context || context->slotCount == 0 || index >= context->slotCount)
        return KvXP11_ErrorCode(__func__, KVP11_RTN_SLOT_NOT_FOUND);
    context->slotIndex = index;
    return KVP11_RTN_OK;
}

// A null context is ignored and still gives KVP11_RTN_OK.
CK_ULONG KvXP11_SetFlag(KvXP11Context* context, CK_ULONG word) {
    if (context) context->option = word;
    return KVP11_RTN_OK;
}

// Asks the module directly and leaves the context's own list alone. Zero slots count as an error
// only when tokens were asked for; with tokenPresent false, an empty result is a success.
CK_ULONG KvXP11_GetSlotList(KvXP11Context* context, CK_BBOOL tokenPresent, CK_SLOT_ID* list,
                            CK_ULONG* count) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    CK_RV rv = context->binding->C_GetSlotList(tokenPresent, list, count);
    if (rv == CKR_OK && tokenPresent && count && *count == 0) rv = CKR_TOKEN_NOT_PRESENT;
    return KvXP11_ErrorCode(__func__, rv);
}

// Gives the same table as KvXP11_SyncMutex. The cast only fits the type C_Initialize expects; the
// object is const, so nobody may write through the pointer.
CK_C_INITIALIZE_ARGS* KvXP11_SyncCriticalSection(void) {
    return const_cast<CK_C_INITIALIZE_ARGS*>(&kSyncMutex);
}

CK_C_INITIALIZE_ARGS* KvXP11_SyncMutex(void) {
    return const_cast<CK_C_INITIALIZE_ARGS*>(&kSyncMutex);
}

// The mutex lives on the heap and its address is the handle the module passes back to the other
// three callbacks. Default attributes mean a thread must not lock it again while holding it.
CK_RV KvXP11_CreateMutex(void** out) {
    if (!out) return CKR_ARGUMENTS_BAD;
    auto* mutex = static_cast<pthread_mutex_t*>(std::malloc(sizeof(pthread_mutex_t)));
    if (!mutex) return CKR_HOST_MEMORY;
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        std::free(mutex);
        return CKR_GENERAL_ERROR;
    }
    *out = mutex;
    return CKR_OK;
}

CK_RV KvXP11_DestroyMutex(void* mutex) {
    // Memory is freed only once pthread_mutex_destroy has succeeded; a mutex it refuses stays
    // allocated and the module gets CKR_MUTEX_BAD.
    if (!mutex || pthread_mutex_destroy(static_cast<pthread_mutex_t*>(mutex)) != 0) return CKR_MUTEX_BAD;
    std::free(mutex);
    return CKR_OK;
}

CK_RV KvXP11_LockMutex(void* mutex) {
    if (!mutex || pthread_mutex_lock(static_cast<pthread_mutex_t*>(mutex)) != 0) return CKR_MUTEX_BAD;
    return CKR_OK;
}

// Must be called by the thread that holds the lock, as pthread requires for a default mutex.
CK_RV KvXP11_UnlockMutex(void* mutex) {
    if (!mutex || pthread_mutex_unlock(static_cast<pthread_mutex_t*>(mutex)) != 0) return CKR_MUTEX_BAD;
    return CKR_OK;
}
