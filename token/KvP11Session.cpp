/* Slots, tokens, sessions, login and PIN management of the PKCS#11 layer.
 * PINs pass through to the module and are never logged. */
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "KvP11Lib.h"
#include "KvP11ModulePath.h"
#include "KvP11Process.h"

namespace {

// PKCS#11 declares PINs as non-const bytes, so the const is cast away here. A null PIN turns into
// a pointer to an empty string, which matches the length 0 that pinLength gives for it. A string
// literal may stand behind the result, so nothing may write through it.
CK_UTF8CHAR* pinBytes(const char* pin) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin ? pin : ""));
}
// Counts up to the first NUL. Entry points that receive an explicit length pass that length on
// instead of calling this.
CK_ULONG pinLength(const char* pin) {
    return pin ? std::strlen(pin) : 0;
}

/* Trailing blanks (or another pad character) of a fixed field become NULs; the
 * cut stops at the start of the field. */
void cutTrailing(unsigned char* field, std::size_t size, unsigned char pad) {
    while (size > 0 && field[size - 1] == pad) field[--size] = '\0';
}

// Indexes the list without a check of its own, so callers run hasSlots first.
CK_SLOT_ID currentSlot(const KvXP11Context* context) {
    return context->slotList[context->slotIndex];
}

// The comparison covers an empty list as well as an index past its end: with slotCount 0 no index
// passes, with slotCount 2 the indexes 0 and 1 do.
bool hasSlots(const KvXP11Context* context) {
    return context && context->binding && context->slotList && context->slotCount > context->slotIndex;
}

// Rereads the cached session->info after a login or logout, because the session state in it
// changes with them. The callers return this result, so an OK from them also means that the cached
// copy is current.
CK_RV refresh(KvXP11Session* session) {
    const CK_RV rv = session->binding->C_GetSessionInfo(session->handle, &session->info);
    if (rv != CKR_OK) KVLOG_E("C_GetSessionInfo %lX", rv);
    return rv;
}

// Formats the token in the current slot, then gives it a user PIN through a session of its own.
// C_InitToken comes first because PKCS#11 refuses it while the application has a session open on
// that token. Both public format calls end here, and their errors are reported under the one name
// KvXP11_TokenFormat.
CK_ULONG formatToken(KvXP11Context* context, const char* soPin, const char* userPin, const char* label) {
    if (!hasSlots(context)) return KvXP11_ErrorCode("KvXP11_TokenFormat", KVP11_RTN_LIBRARY_NOT_LOAD);
    KvXP11FunctionList* f = context->binding;
    const CK_SLOT_ID slot = currentSlot(context);
    // C_InitToken takes the label as exactly 32 bytes, padded with blanks and without a
    // terminating NUL. A label of 11 characters is followed by 21 blanks; one longer than 32 bytes
    // is cut at 32.
    CK_UTF8CHAR field[32];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, label, std::min(std::strlen(label), sizeof field));
    CK_RV rv = f->C_InitToken(slot, pinBytes(soPin), pinLength(soPin), field);
    if (rv != CKR_OK) return KvXP11_ErrorCode("KvXP11_TokenFormat", rv);
    // The standard accepts C_InitPIN only in a read/write session with the security officer logged
    // in, hence this temporary session and the CKU_SO login with the PIN just used for formatting.
    CK_SESSION_HANDLE handle = 0;
    rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
    if (rv != CKR_OK) return KvXP11_ErrorCode("KvXP11_TokenFormat", rv);
    rv = f->C_Login(handle, CKU_SO, pinBytes(soPin), pinLength(soPin));
    // The result of C_InitPIN stays in rv, and that of the logout is dropped so that it can't hide
    // a failed PIN setup. The session is closed below whether or not the login worked.
    if (rv == CKR_OK) {
        rv = f->C_InitPIN(handle, pinBytes(userPin), pinLength(userPin));
        f->C_Logout(handle);
    }
    f->C_CloseSession(handle);
    return KvXP11_ErrorCode("KvXP11_TokenFormat", rv);
}

}  // namespace

// Hands the caller a calloc'ed array whose entry i belongs to slotList[i]; the caller has to free
// it. Once the allocation has succeeded *out is set even if the returned code is an error, so the
// array must be freed then too. The earlier error returns leave *out untouched.
CK_ULONG KvXP11_GetSlotInfo(KvXP11Context* context, CK_SLOT_INFO** out) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    if (!out) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    // At least one element is requested, because calloc may return null for a size of zero and
    // that would be taken for lack of memory.
    auto* infos = static_cast<CK_SLOT_INFO*>(
        std::calloc(context->slotCount ? context->slotCount : 1, sizeof(CK_SLOT_INFO)));
    if (!infos) return KvXP11_ErrorCode(__func__, KVP11_RTN_MEMORY_ALLOCATE_FAIL);
    CK_RV rv = CKR_OK;
    for (CK_ULONG i = 0; i < context->slotCount; ++i) {
        CK_SLOT_INFO& info = infos[i];
        rv = context->binding->C_GetSlotInfo(context->slotList[i], &info);
        KVLOG_D("C_GetSlotInfo index:%lu, ulErr:%lX", i, rv);
        // A field without trailing blanks stays unterminated, as the token gave it.
        cutTrailing(info.slotDescription, sizeof info.slotDescription, ' ');
        // The precision limits the read to the field, which may have no NUL in it.
        KVLOG_D("SlotDescription:'%.*s'", static_cast<int>(sizeof info.slotDescription),
                info.slotDescription);
        cutTrailing(info.manufacturerID, sizeof info.manufacturerID, ' ');
    }
    *out = infos;
    return KvXP11_ErrorCode(__func__, rv);
}

// A null out is reported with the same code as a missing slot. The structure is zeroed before the
// module fills it, so the cutting and logging below work on defined bytes even when C_GetTokenInfo
// fails.
CK_ULONG KvXP11_GetTokenInfo(KvXP11Context* context, CK_TOKEN_INFO* out) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    if (!out || !hasSlots(context)) return KvXP11_ErrorCode(__func__, KVP11_RTN_SLOT_NOT_FOUND);
    std::memset(out, 0, sizeof *out);
    KVLOG_D("SlotIndex : %lu", context->slotIndex);
    KVLOG_D("SlotHandle : %lX", currentSlot(context));
    const CK_RV rv = context->binding->C_GetTokenInfo(currentSlot(context), out);
    KVLOG_D("ulErr : %lX", rv);
    cutTrailing(out->label, sizeof out->label, ' ');
    cutTrailing(out->manufacturerID, sizeof out->manufacturerID, ' ');
    cutTrailing(out->model, sizeof out->model, ' ');
    cutTrailing(out->serialNumber, sizeof out->serialNumber, ' ');
    // This field holds digits, so here the pad character is '0' and not a blank. A field made up
    // of zeros alone becomes all NULs.
    cutTrailing(out->utcTime, sizeof out->utcTime, '0');
    KVLOG_D("Label:'%.*s'", static_cast<int>(sizeof out->label), out->label);
    return KvXP11_ErrorCode(__func__, rv);
}

// Null PINs are not refused here; they go on as empty PINs of length 0, whereas
// KvXP11_TokenFormatEx rejects them.
CK_ULONG KvXP11_TokenFormat(KvXP11Context* context, const char* soPin, const char* userPin) {
    return formatToken(context, soPin, userPin, "Net-Corvale");
}

// The label must not be null because formatToken runs strlen on it.
CK_ULONG KvXP11_TokenFormatEx(KvXP11Context* context, const char* soPin, const char* userPin,
                              const char* label) {
    if (!soPin || !userPin || !label) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    return formatToken(context, soPin, userPin, label);
}

CK_ULONG KvXP11_SessionOpen(KvXP11Context* context, KvXP11Session* out) {
    return KvXP11_SessionOpenEx(context, out, 1);
}

// Opens a session on the current slot and fills out from scratch. The structure is zeroed first,
// so a session still open in it has to be closed beforehand or its handle is lost.
CK_ULONG KvXP11_SessionOpenEx(KvXP11Context* context, KvXP11Session* out, int mode) {
    if (!out || !hasSlots(context)) return KvXP11_ErrorCode(__func__, KVP11_RTN_LIBRARY_NOT_LOAD);
    std::memset(out, 0, sizeof *out);
    if (context->tag) out->tag = context->tag;
    KVLOG_D("ulSlotIndex %lu", context->slotIndex);
    CK_FLAGS flags = CKF_SERIAL_SESSION;
    // Mode 0 gives a read-only session, any other value a read/write one. Of the mode's bits just
    // 0x8 is passed on: mode 1 adds CKF_RW_SESSION alone, mode 9 adds CKF_RW_SESSION and 0x8.
    if (mode != 0) flags |= CKF_RW_SESSION | (static_cast<CK_FLAGS>(mode) & 0x8);
    KvXP11FunctionList* f = context->binding;
    out->binding = f;
    CK_RV rv = f->C_OpenSession(currentSlot(context), flags, nullptr, nullptr, &out->handle);
    if (rv != CKR_OK) {
        KVLOG_E("C_OpenSession %lX", rv);
        return KvXP11_ErrorCode(__func__, rv);
    }
    // The info is needed from the start, because closing, user login and logout later take the
    // slot from info.slotID. If it can't be read, the session just opened is closed again so that
    // it doesn't stay open in the module.
    rv = f->C_GetSessionInfo(out->handle, &out->info);
    if (rv != CKR_OK) {
        f->C_CloseSession(out->handle);
        KVLOG_E("C_GetSessionInfo %lX", rv);
    }
    KVLOG_D("ulSession %lX", out->handle);
    return KvXP11_ErrorCode(__func__, rv);
}

// Closing goes through the process-wide layer with slot and handle, not straight to
// C_CloseSession. The structure isn't cleared here, so the caller must not use its handle
// afterwards.
CK_ULONG KvXP11_SessionClose(KvXP11Session* session) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session : %lX", session->handle);
    return KvXP11_ErrorCode(
        __func__, kvp11ProcessCloseSession(session->binding, session->info.slotID, session->handle));
}

// The flag is set to CK_FALSE before any check, so every failure reads as not logged in. loggedIn
// may be null, as in KvXP11_GetRetryCounter, which wants just the refreshed session->info.
CK_ULONG KvXP11_GetSessionInfo(KvXP11Session* session, CK_BBOOL* loggedIn) {
    if (loggedIn) *loggedIn = CK_FALSE;
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    const CK_RV rv = session->binding->C_GetSessionInfo(session->handle, &session->info);
    if (rv == CKR_OK && loggedIn) *loggedIn = kvp11LoggedIn(session) ? CK_TRUE : CK_FALSE;
    return KvXP11_ErrorCode(__func__, rv);
}

CK_ULONG KvXP11_Login(KvXP11Session* session, const char* pin) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session : %lX", session->handle);
    return KvXP11Login(session, CKU_USER, pin);
}

// CKU_USER goes through the process-wide layer; other user types go straight to C_Login and stay
// outside that sharing. Errors carry the name KvXP11_Login for both callers of this path.
CK_ULONG KvXP11Login(KvXP11Session* session, CK_USER_TYPE user, const char* pin) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    // The user's login is the process's, shared with the other pages on the token.
    CK_RV rv = user == CKU_USER
                   ? kvp11ProcessLogin(session->binding, session->info.slotID, session->handle, pinBytes(pin),
                                       pinLength(pin))
                   : session->binding->C_Login(session->handle, user, pinBytes(pin), pinLength(pin));
    if (rv != CKR_OK) {
        KVLOG_E("C_Login %lX", rv);
        return KvXP11_ErrorCode("KvXP11_Login", rv);
    }
    return KvXP11_ErrorCode("KvXP11_Login", refresh(session));
}

// The length is passed on as given, so the PIN needs no terminating NUL but must have at least
// that many bytes.
CK_ULONG KvXP11_SOLogin(KvXP11Session* session, const char* soPin, CK_ULONG length) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    CK_RV rv = session->binding->C_Login(session->handle, CKU_SO, pinBytes(soPin), length);
    if (rv != CKR_OK) {
        KVLOG_E("C_Login %lX", rv);
        return KvXP11_ErrorCode(__func__, rv);
    }
    return KvXP11_ErrorCode(__func__, refresh(session));
}

// First step of a login made in parts: this call, then KvXP11_LoginUpdate for the PINs, then
// KvXP11_LoginFinal. All three talk to the module directly, not through the process-wide layer
// that KvXP11_Login uses.
CK_ULONG KvXP11_LoginInit(KvXP11Session* session, CK_ULONG* k, CK_ULONG* n) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    return KvXP11_ErrorCode(__func__, session->binding->C_LoginBegin(session->handle, CKU_USER, k, n));
}

// Leaves session->info as it is, since the cached state is reread when KvXP11_LoginFinal has ended
// the login.
CK_ULONG KvXP11_LoginUpdate(KvXP11Session* session, const char* pin, CK_ULONG* sharesLeft) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    return KvXP11_ErrorCode(__func__, session->binding->C_LoginNext(session->handle, CKU_USER, pinBytes(pin),
                                                                    pinLength(pin), sharesLeft));
}

CK_ULONG KvXP11_LoginFinal(KvXP11Session* session) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    CK_RV rv = session->binding->C_LoginEnd(session->handle, CKU_USER);
    if (rv == CKR_OK) rv = refresh(session);
    return KvXP11_ErrorCode(__func__, rv);
}

// Counterpart of the CKU_USER path in KvXP11Login: the process-wide layer decides, by slot and
// handle, what happens to the shared login. The cached info is reread only after success.
CK_ULONG KvXP11_Logout(KvXP11Session* session) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KVLOG_D("Session : %lX", session->handle);
    CK_RV rv = kvp11ProcessLogout(session->binding, session->info.slotID, session->handle);
    if (rv == CKR_OK) rv = refresh(session);
    return KvXP11_ErrorCode(__func__, rv);
}

// The process-wide layer holds the user's login for the slot, so it is told the new PIN, but not
// before the token has accepted it. After a refused change it hears nothing.
CK_ULONG KvXP11_ChangePin(KvXP11Session* session, const char* oldPin, CK_ULONG oldLength, const char* newPin,
                          CK_ULONG newLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    const CK_RV rv =
        session->binding->C_SetPIN(session->handle, pinBytes(oldPin), oldLength, pinBytes(newPin), newLength);
    if (rv == CKR_OK)
        kvp11ProcessPinChanged(session->binding, session->info.slotID, pinBytes(newPin), newLength);
    return KvXP11_ErrorCode(__func__, rv);
}

CK_ULONG KvXP11_InitPIN(KvXP11Session* session, const char* soPin, int soLength, const char* userPin,
                        int userLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    // Checked before the casts to the unsigned CK_ULONG below, where a length of -1 would become a
    // huge one.
    if (soLength < 0 || userLength < 0) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    KvXP11FunctionList* f = session->binding;
    // In PKCS#11 the login state is shared by all sessions the application has on a token, so this
    // SO login is refused while the user is logged in.
    CK_RV rv = f->C_Login(session->handle, CKU_SO, pinBytes(soPin), static_cast<CK_ULONG>(soLength));
    // The logout runs even when C_InitPIN fails, so the token isn't left in the security officer
    // state. Its own result is dropped in favour of that of C_InitPIN.
    if (rv == CKR_OK) {
        rv = f->C_InitPIN(session->handle, pinBytes(userPin), static_cast<CK_ULONG>(userLength));
        f->C_Logout(session->handle);
    }
    return KvXP11_ErrorCode(__func__, rv);
}

CK_ULONG KvXP11_ChangeSoPin(KvXP11Session* session, const char* oldPin, CK_ULONG oldLength,
                            const char* newPin, CK_ULONG newLength) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    KvXP11FunctionList* f = session->binding;
    // C_SetPIN changes the PIN of whoever is logged in, and the user's PIN when nobody is. Without
    // this SO login the call below would aim at the wrong PIN.
    CK_RV rv = f->C_Login(session->handle, CKU_SO, pinBytes(oldPin), oldLength);
    if (rv == CKR_OK) {
        rv = f->C_SetPIN(session->handle, pinBytes(oldPin), oldLength, pinBytes(newPin), newLength);
        f->C_Logout(session->handle);
    }
    return KvXP11_ErrorCode(__func__, rv);
}

// Takes the counter out of the ulDeviceError word of freshly read session info. With the word
// 0x05000003 the top-byte selector gives 5 and the low-nibble selector gives 3. A selector that is
// neither leaves 0 in *out and still returns OK.
CK_ULONG KvXP11_GetRetryCounter(KvXP11Session* session, int selector, int* out) {
    if (!out) return KvXP11_ErrorCode(__func__, KVP11_RTN_ARGUMENTS_BAD);
    *out = 0;
    const CK_ULONG rv = KvXP11_GetSessionInfo(session, nullptr);
    // The code has already passed through KvXP11_ErrorCode in KvXP11_GetSessionInfo, so it is
    // returned unchanged.
    if (rv != KVP11_RTN_OK) return rv;
    const CK_ULONG word = session->info.ulDeviceError;
    if (selector == KVP11_RETRY_TOP_BYTE) *out = static_cast<int>((word >> 24) & 0xFF);
    if (selector == KVP11_RETRY_LOW_NIBBLE) *out = static_cast<int>(word & 0xF);
    return KVP11_RTN_OK;
}

// Looks up a record by label and returns a malloc'ed copy of its value, which the caller must
// free. The outputs are cleared first, so they read null and 0 after a failure. A label without a
// match returns CKR_OK with the same null and 0, so callers have to look at the length too. Return
// codes are handed back raw, without KvXP11_ErrorCode.
CK_RV KvXP11_HCAGetRecord(KvXP11Session* session, const char* label, int, void** out, CK_ULONG* outLength) {
    if (out) *out = nullptr;
    if (outLength) *outLength = 0;
    if (!session || !session->binding) return KVP11_RTN_LIBRARY_NOT_LOAD;
    if (!label || !out || !outLength) return CKR_ARGUMENTS_BAD;
    KvXP11FunctionList* f = session->binding;
    KvP11Template tmpl;
    tmpl.addULong(CKA_CLASS, KVP11_CKO_VENDOR_RECORD);
    tmpl.addBool(CKA_TOKEN, true);
    tmpl.add(CKA_LABEL, label, std::strlen(label));
    CK_RV rv = f->C_FindObjectsInit(session->handle, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) return rv;
    CK_OBJECT_HANDLE handle = 0;
    CK_ULONG found = 0;
    // Asks for one handle, so if several records share the label the first one the module reports
    // is used.
    rv = f->C_FindObjects(session->handle, &handle, 1, &found);
    // The search is ended before its result is judged. Left active, it would make the next
    // C_FindObjectsInit on this session fail.
    f->C_FindObjectsFinal(session->handle);
    if (rv != CKR_OK || found == 0) return rv;
    unsigned char value[1024];
    CK_ATTRIBUTE attribute{CKA_VALUE, value, sizeof value};
    rv = f->C_GetAttributeValue(session->handle, handle, &attribute, 1);
    if (rv != CKR_OK) return rv;
    // Guards the memcpy below: a reported length above the buffer, such as the all-ones value
    // PKCS#11 uses for an unavailable attribute, must not be used as a size.
    if (attribute.ulValueLen > sizeof value) return CKR_BUFFER_TOO_SMALL;
    if (attribute.ulValueLen > 0) {
        void* copy = std::malloc(attribute.ulValueLen);
        if (!copy) return KVP11_RTN_MEMORY_ALLOCATE_FAIL;
        std::memcpy(copy, value, attribute.ulValueLen);
        *out = copy;
    }
    *outLength = attribute.ulValueLen;
    return CKR_OK;
}

// Loads the given library for a single call and unloads it again. The two file names are passed on
// as they come, null included; just the log lines replace null with an empty string.
CK_ULONG KvXP11_BankLogin(KvXP11Session* session, const char* library, const char* sessionKeyFile,
                          const char* pinFile) {
    if (!kvp11Bound(session)) return kvp11Unbound(__func__);
    if (!library || !*library) return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    KVLOG_D("Library '%s'", library);
    KVLOG_D("SessionKeyFile '%s'", sessionKeyFile ? sessionKeyFile : "");
    KVLOG_D("PINFile '%s'", pinFile ? pinFile : "");
    // An empty file name from kvp11ModuleFile counts as a failed load and doesn't reach dlopen.
    const std::string file = kvp11ModuleFile(library);
    void* module = file.empty() ? nullptr : dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        KVLOG_E("LoadLibrary fail %d", KVP11_RTN_LOAD_LIBRARY_FAIL);
        return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    }
    using BankLogin = int (*)(const char*, const char*, uint32_t);
    // The cast sets the signature by hand, and the compiler can't check it: two C strings and a
    // 32-bit session handle in, an int out. It has to match what the library exports.
    auto login = reinterpret_cast<BankLogin>(dlsym(module, "FS_EraCOM_BankLogin"));
    if (!login) {
        KVLOG_E("GetDLLProcess fail %d", KVP11_RTN_LOAD_LIBRARY_FAIL);
        dlclose(module);
        return KvXP11_ErrorCode(__func__, KVP11_RTN_LOAD_LIBRARY_FAIL);
    }
    const int rv = login(sessionKeyFile, pinFile, static_cast<uint32_t>(session->handle));
    // The login pointer is invalid from here on; the result was taken before.
    dlclose(module);
    // The int goes through unsigned first, so a negative result isn't sign-extended where CK_ULONG
    // has 64 bits: -1 becomes 0xFFFFFFFF.
    return KvXP11_ErrorCode(__func__, static_cast<CK_ULONG>(static_cast<unsigned>(rv)));
}

CK_ULONG KvXP11_SetGEMPinFlag(KvXP11Context* context, unsigned char flag) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    if (!hasSlots(context)) return KvXP11_ErrorCode(__func__, KVP11_RTN_SLOT_NOT_FOUND);
    // Modules with a standard function list have no such word.
    if (!context->binding->C_SetSlotParameter) return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    // The flag is a one-byte value, hence length 1 and the address of the parameter itself. The
    // call works on the slot and needs no session.
    return KvXP11_ErrorCode(__func__, context->binding->C_SetSlotParameter(
                                          currentSlot(context), KVP11_SLOT_PARAM_PIN_FLAG, 1, &flag));
}

// *out is written only when the call succeeds and the byte read is nonzero; otherwise it keeps
// what the caller put there. A null out is accepted and the answer is dropped.
CK_ULONG KvXP11_GetGEMPinFlag(KvXP11Context* context, int* out) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    if (!hasSlots(context)) return KvXP11_ErrorCode(__func__, KVP11_RTN_SLOT_NOT_FOUND);
    // Module lists without this entry hold null here, and calling through it would crash.
    if (!context->binding->C_GetSlotParameter) return KvXP11_ErrorCode(__func__, CKR_FUNCTION_NOT_SUPPORTED);
    CK_ULONG length = 1;
    CK_BYTE value = 0;
    const CK_RV rv = context->binding->C_GetSlotParameter(currentSlot(context), KVP11_SLOT_PARAM_PIN_FLAG,
                                                          &length, &value);
    if (rv == CKR_OK && value != 0 && out) *out = 1;
    return KvXP11_ErrorCode(__func__, rv);
}

// Initialises the token anew while keeping its user PIN format level. The level is read through a
// session of its own first, since it has to be passed back in the configuration.
CK_ULONG KvXP11_InitLoginState(KvXP11Context* context, const char* soPin) {
    if (!kvp11Bound(context)) return kvp11Unbound(__func__);
    if (!hasSlots(context)) return KvXP11_ErrorCode(__func__, KVP11_RTN_SLOT_NOT_FOUND);
    KvXP11FunctionList* f = context->binding;
    const CK_SLOT_ID slot = currentSlot(context);
    CK_SESSION_HANDLE handle = 0;
    CK_RV rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &handle);
    if (rv != CKR_OK) return KvXP11_ErrorCode(__func__, rv);
    CK_BYTE level = 0;
    rv = f->C_GetUserPINFormatLevel(handle, &level);
    if (rv != CKR_OK) {
        KVLOG_D("C_GetUserPINFormatLevel, ulErr = %lX", rv);
        return KvXP11_ErrorCode(__func__, rv);
    }
    // Closes the application's other sessions on this slot as well, because a token can't be
    // initialised while sessions are open on it. Handles held in any KvXP11Session for this slot
    // are invalid afterwards.
    f->C_CloseAllSessions(slot);
    char label[] = "Ostrel Plus";
    // The level read above goes back in as the second member, which is what carries it over.
    const KvXP11TokenConfig config{1, level, 0};
    rv = f->C_TokenInitWithConfig(slot, pinBytes(soPin), pinLength(soPin),
                                  reinterpret_cast<CK_UTF8CHAR*>(label), config);
    if (rv != CKR_OK) KVLOG_D("C_TokenInitWithConfig, ulErr = %lx", rv);
    return KvXP11_ErrorCode(__func__, rv);
}
