// A small PKCS#11 module of our own for the vendor behaviour SoftHSM2 lacks:
// the vendor function-list words and named entry points, device-error retry
// counters, the vendor PIN value, record objects and SM2 key pairs. Tests steer
// it through the stub_* functions.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KvP11Vendor.h"

// Acts as a one-slot, one-session PKCS#11 token whose whole state lives in the single global
// gState. Callers get the function table from C_GetFunctionList, and the vendor calls outside that
// table are separate exports with C names, so they can be looked up by plain name. C_Initialize
// rebuilds the object list; a search then copies matching handles into gState, and C_FindObjects
// pages through them. The stub_* exports write and read the same state directly, without a
// session. Nothing here locks that state.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Bytes = std::vector<unsigned char>;

// Attribute values are raw bytes, so a template can be compared with memcmp whatever the
// attribute's type. An attribute absent from the map is one the object does not have.
struct Object {
    CK_OBJECT_HANDLE handle;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
};

// Copies the value in the machine's own byte order. Callers name the type explicitly because
// matches() compares lengths too: a constant stored as an int would not match a CK_ULONG in a
// template where the two sizes differ.
template <class T>
Bytes bytesOf(T value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}
Bytes textOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct State {
    bool initialised = false;
    bool loggedIn = false;
    CK_FLAGS initFlags = 0;      // of the last C_Initialize
    bool initCallbacks = false;  // whether it carried mutex callbacks
    // Reported as ulDeviceError by getSessionInfo. Like pinFlag and findAnswer, it keeps its value
    // across C_Finalize and C_Initialize, so a test may set it before the module is initialised.
    CK_ULONG deviceError = 0;
    CK_BYTE pinFlag = 0;
    // Shares still expected by the split login: loginBegin sets it, loginNext counts it down, and
    // loginEnd accepts only zero.
    CK_ULONG sharesLeft = 0;
    KvXP11TokenConfig lastConfig{};
    std::string lastTokenLabel;
    std::vector<Object> objects;
    // Handles matched by the last findInit, a snapshot: a later login or logout does not change
    // the results. The cursor below is the index of the next one to hand out.
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t cursor = 0;
    CK_ULONG findAnswer = 0; /* non-zero: every C_FindObjects claims this many, forever */
};
State gState;

constexpr CK_SLOT_ID kSlot = 7;
constexpr CK_SESSION_HANDLE kSession = 0x51;

// The handle is the object's index plus one, so the first object gets 1 and 0 is never issued.
// getAttributeValue relies on this to turn a handle back into an index; removing or reordering
// single objects would break it.
void addObject(std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes) {
    gState.objects.push_back({gState.objects.size() + 1, std::move(attributes)});
}

// Builds six objects, with handles 1 to 6 in the order added. Clearing first keeps those handles
// the same after each C_Initialize.
void resetObjects() {
    gState.objects.clear();
    const unsigned char p256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    Bytes point(65, 0x11);
    point[0] = 0x04;
    // The two record objects carry no CKA_PRIVATE, which findInit treats as public, so they are
    // found without a login.
    addObject({{CKA_CLASS, bytesOf<CK_ULONG>(KVP11_CKO_VENDOR_RECORD)},
               {CKA_TOKEN, bytesOf<CK_BBOOL>(CK_TRUE)},
               {CKA_LABEL, textOf("HCA")},
               {CKA_VALUE, textOf("record-value-0123")}});
    // At 1500 bytes this value outgrows small fixed buffers, so a caller has to cope with the
    // length that getAttributeValue reports back.
    addObject({{CKA_CLASS, bytesOf<CK_ULONG>(KVP11_CKO_VENDOR_RECORD)},
               {CKA_TOKEN, bytesOf<CK_BBOOL>(CK_TRUE)},
               {CKA_LABEL, textOf("BIG")},
               {CKA_VALUE, Bytes(1500, 0x5A)}});
    // Two public keys that differ only in label and value, 25 bytes against 5. Neither has
    // CKA_KEY_TYPE or CKA_ID, so a search template naming either attribute passes them over.
    for (const auto& mac : {std::make_pair("mac", textOf("public-key-value-ABCDEFGH")),
                            std::make_pair("mac-short", textOf("short"))})
        addObject({{CKA_CLASS, bytesOf<CK_ULONG>(CKO_PUBLIC_KEY)},
                   {CKA_TOKEN, bytesOf<CK_BBOOL>(CK_TRUE)},
                   {CKA_PRIVATE, bytesOf<CK_BBOOL>(CK_FALSE)},
                   {CKA_LABEL, textOf(mac.first)},
                   {CKA_VALUE, mac.second}});
    addObject({{CKA_CLASS, bytesOf<CK_ULONG>(CKO_PUBLIC_KEY)},
               {CKA_TOKEN, bytesOf<CK_BBOOL>(CK_TRUE)},
               {CKA_PRIVATE, bytesOf<CK_BBOOL>(CK_FALSE)},
               {CKA_LABEL, textOf("sm2")},
               {CKA_KEY_TYPE, bytesOf<CK_ULONG>(KVP11_CKK_VENDOR_SM2)},
               {CKA_ID, textOf("\x01\x02")},
               {CKA_EC_PARAMS, Bytes(p256, p256 + sizeof p256)},
               {CKA_EC_POINT, point}});
    // Shares its label and CKA_ID with the public key above, so class is what tells the pair apart
    // in a search. Being private, it is found only after login. It has no CKA_EC_PARAMS or
    // CKA_EC_POINT, so a request for those gets CKR_ATTRIBUTE_TYPE_INVALID.
    addObject({{CKA_CLASS, bytesOf<CK_ULONG>(CKO_PRIVATE_KEY)},
               {CKA_TOKEN, bytesOf<CK_BBOOL>(CK_TRUE)},
               {CKA_PRIVATE, bytesOf<CK_BBOOL>(CK_TRUE)},
               {CKA_LABEL, textOf("sm2")},
               {CKA_KEY_TYPE, bytesOf<CK_ULONG>(KVP11_CKK_VENDOR_SM2)},
               {CKA_ID, textOf("\x01\x02")}});
}

CK_RV initialize(void* argument) {
    // A repeated call leaves here, before the recorded flags, the login or the objects are
    // touched.
    if (gState.initialised) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    const auto* args = static_cast<const CK_C_INITIALIZE_ARGS*>(argument);
    // The argument may be null, which is recorded as no flags and no callbacks. CreateMutex alone
    // stands for the whole set of callbacks.
    gState.initFlags = args ? args->flags : 0;
    gState.initCallbacks = args && args->CreateMutex;
    gState.initialised = true;
    gState.loggedIn = false;
    resetObjects();
    return CKR_OK;
}
CK_RV finalize(void*) {
    if (!gState.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    gState.initialised = false;
    return CKR_OK;
}
CK_RV getSlotList(CK_BBOOL, CK_SLOT_ID* list, CK_ULONG* count) {
    if (!count) return CKR_ARGUMENTS_BAD;
    // A null list asks only for the count. With a list, the room offered is checked before the one
    // slot is written.
    if (list) {
        if (*count < 1) return CKR_BUFFER_TOO_SMALL;
        list[0] = kSlot;
    }
    *count = 1;
    return CKR_OK;
}
CK_RV getSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    // PKCS#11 text fields are padded with blanks and have no terminating NUL. The fill also covers
    // the numeric fields, so flags must be set after it.
    std::memset(info, ' ', sizeof *info);
    std::memcpy(info->slotDescription, "Stub reader", 11);
    std::memcpy(info->manufacturerID, "Stub", 4);
    info->flags = CKF_TOKEN_PRESENT;
    return CKR_OK;
}
CK_RV getTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    std::memset(info, ' ', sizeof *info);
    // A label that fills its field: no blank, no NUL.
    std::memcpy(info->label, "STUB-TOKEN-LABEL-OF-32-CHARACTER", 32);
    std::memcpy(info->utcTime, "2026122612000000", 16);
    return CKR_OK;
}
CK_RV openSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    *session = kSession;
    return CKR_OK;
}
CK_RV closeSession(CK_SESSION_HANDLE) {
    return CKR_OK;
}
CK_RV closeAllSessions(CK_SLOT_ID) {
    // Closing every session ends the login, as PKCS#11 has it; closeSession leaves the login
    // alone.
    gState.loggedIn = false;
    return CKR_OK;
}
CK_RV getSessionInfo(CK_SESSION_HANDLE session, CK_SESSION_INFO* info) {
    if (session != kSession) return CKR_SESSION_HANDLE_INVALID;
    info->slotID = kSlot;
    info->state = gState.loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
    info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    info->ulDeviceError = gState.deviceError;
    return CKR_OK;
}
CK_RV login(CK_SESSION_HANDLE, CK_USER_TYPE, unsigned char* pin, CK_ULONG length) {
    // Built from the pointer and the length, so the PIN needs no terminating NUL.
    const std::string text(reinterpret_cast<char*>(pin), length);
    // The PIN is judged before the login state, so a wrong PIN gives its own error even when the
    // user is already logged in; only the right one yields CKR_USER_ALREADY_LOGGED_IN.
    if (text == "bad-format") return KVP11_CKR_VENDOR_PIN_INVALID;
    if (text != "123456") return CKR_PIN_INCORRECT;
    if (gState.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    gState.loggedIn = true;
    return CKR_OK;
}
CK_RV logout(CK_SESSION_HANDLE) {
    gState.loggedIn = false;
    return CKR_OK;
}

// Requires every template entry to be present with the same length and the same bytes. A template
// of zero entries matches any object, which is how a caller lists everything.
bool matches(const Object& object, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.attributes.find(tmpl[i].type);
        if (it == object.attributes.end()) return false;
        if (it->second.size() != tmpl[i].ulValueLen ||
            std::memcmp(it->second.data(), tmpl[i].pValue, tmpl[i].ulValueLen) != 0)
            return false;
    }
    return true;
}
CK_RV findInit(CK_SESSION_HANDLE, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    gState.found.clear();
    gState.cursor = 0;
    for (const Object& object : gState.objects) {
        auto priv = object.attributes.find(CKA_PRIVATE);
        // An object without CKA_PRIVATE counts as public. Private ones are left out silently while
        // logged out, so the search succeeds with fewer results.
        const bool isPrivate = priv != object.attributes.end() && priv->second[0];
        if (isPrivate && !gState.loggedIn) continue;
        if (matches(object, tmpl, count)) gState.found.push_back(object.handle);
    }
    return CKR_OK;
}
CK_RV find(CK_SESSION_HANDLE, CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count) {
    // The forced answer bypasses the search results and the cursor. With an answer of 5 and room
    // for 2, two handles of value 1 are written and 5 is claimed, and the next call does the same
    // again.
    if (gState.findAnswer) {
        // Writes no more than it was given room for, but claims what it was told to.
        for (CK_ULONG i = 0; i < max && i < gState.findAnswer; ++i) handles[i] = 1;
        *count = gState.findAnswer;
        return CKR_OK;
    }
    *count = 0;
    // The cursor lives on between calls: five matches read with max 2 come back as 2, 2, 1 and
    // then 0, and that 0 tells the caller to stop.
    while (gState.cursor < gState.found.size() && *count < max)
        handles[(*count)++] = gState.found[gState.cursor++];
    return CKR_OK;
}
CK_RV findFinal(CK_SESSION_HANDLE) {
    return CKR_OK;
}
CK_RV getAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // Valid handles run from 1 to the number of objects; the check must come before the
    // subtraction below, which would wrap for 0.
    if (handle == 0 || handle > gState.objects.size()) return CKR_OBJECT_HANDLE_INVALID;
    const Object& object = gState.objects[handle - 1];
    CK_RV rv = CKR_OK;
    // A failing entry does not end the loop, so the remaining entries are still filled in. When
    // several fail, the last failure decides the returned code.
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.attributes.find(tmpl[i].type);
        if (it == object.attributes.end()) {
            tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
            continue;
        }
        // A null pValue asks for the length only. A buffer that is too small gets no data, but its
        // ulValueLen becomes the size needed, such as 1500 for the "BIG" record.
        if (tmpl[i].pValue) {
            if (tmpl[i].ulValueLen < it->second.size()) {
                tmpl[i].ulValueLen = it->second.size();
                rv = CKR_BUFFER_TOO_SMALL;
                continue;
            }
            std::memcpy(tmpl[i].pValue, it->second.data(), it->second.size());
        }
        tmpl[i].ulValueLen = it->second.size();
    }
    return rv;
}

CK_RV loginBegin(CK_SESSION_HANDLE, CK_USER_TYPE, CK_ULONG* k, CK_ULONG* n) {
    *k = 2;
    *n = 3;
    // Equals the k reported above: two of the three shares are enough.
    gState.sharesLeft = 2;
    return CKR_OK;
}
CK_RV loginNext(CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR*, CK_ULONG, CK_ULONG* left) {
    // After loginBegin, the first share leaves 1 and the second leaves 0; a third is refused here,
    // which also keeps the unsigned counter from wrapping. The share's PIN is not looked at.
    if (gState.sharesLeft == 0) return CKR_OPERATION_NOT_INITIALIZED;
    *left = --gState.sharesLeft;
    return CKR_OK;
}
CK_RV loginEnd(CK_SESSION_HANDLE, CK_USER_TYPE) {
    if (gState.sharesLeft != 0) return CKR_PIN_INCORRECT;
    gState.loggedIn = true;
    return CKR_OK;
}
CK_RV getSlotParameter(CK_SLOT_ID slot, CK_ULONG parameter, CK_ULONG* length, CK_BYTE* value) {
    if (slot != kSlot || parameter != KVP11_SLOT_PARAM_PIN_FLAG) return CKR_ARGUMENTS_BAD;
    *length = 1;
    *value = gState.pinFlag;
    return CKR_OK;
}
CK_RV setSlotParameter(CK_SLOT_ID slot, CK_ULONG parameter, CK_ULONG length, CK_BYTE* value) {
    // Takes exactly one byte, the same length that getSlotParameter reports, so a value written
    // here reads back unchanged.
    if (slot != kSlot || parameter != KVP11_SLOT_PARAM_PIN_FLAG || length != 1) return CKR_ARGUMENTS_BAD;
    gState.pinFlag = *value;
    return CKR_OK;
}

KvXP11VendorFunctionList makeList() {
    // The empty braces zero the table, so entries not assigned below stay null. The split-login
    // functions are not put in it; they are reached through their exported names.
    KvXP11VendorFunctionList list{};
    list.standard.version = {2, 11};
    list.standard.C_Initialize = initialize;
    list.standard.C_Finalize = finalize;
    list.standard.C_GetSlotList = getSlotList;
    list.standard.C_GetSlotInfo = getSlotInfo;
    list.standard.C_GetTokenInfo = getTokenInfo;
    list.standard.C_OpenSession = openSession;
    list.standard.C_CloseSession = closeSession;
    list.standard.C_CloseAllSessions = closeAllSessions;
    list.standard.C_GetSessionInfo = getSessionInfo;
    list.standard.C_Login = login;
    list.standard.C_Logout = logout;
    list.standard.C_FindObjectsInit = findInit;
    list.standard.C_FindObjects = find;
    list.standard.C_FindObjectsFinal = findFinal;
    list.standard.C_GetAttributeValue = getAttributeValue;
    list.C_GetSlotParameter = getSlotParameter;
    list.C_SetSlotParameter = setSlotParameter;
    return list;
}
// Has static storage because C_GetFunctionList hands out a pointer into it, which must stay valid
// while the module is loaded.
KvXP11VendorFunctionList gList = makeList();

}  // namespace

STUB_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
    if (!list) return CKR_ARGUMENTS_BAD;
    *list = &gList.standard;
    return CKR_OK;
}
STUB_EXPORT CK_RV C_LoginBegin(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_ULONG* k, CK_ULONG* n) {
    return loginBegin(s, u, k, n);
}
STUB_EXPORT CK_RV C_LoginNext(CK_SESSION_HANDLE s, CK_USER_TYPE u, CK_UTF8CHAR* pin, CK_ULONG len,
                              CK_ULONG* left) {
    return loginNext(s, u, pin, len, left);
}
STUB_EXPORT CK_RV C_LoginEnd(CK_SESSION_HANDLE s, CK_USER_TYPE u) {
    return loginEnd(s, u);
}
STUB_EXPORT CK_RV C_GetUserPINFormatLevel(CK_SESSION_HANDLE, CK_BYTE* level) {
    *level = 3;
    return CKR_OK;
}
STUB_EXPORT CK_RV C_TokenInitWithConfig(CK_SLOT_ID slot, CK_UTF8CHAR*, CK_ULONG, CK_UTF8CHAR* label,
                                        KvXP11TokenConfig config) {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    // Only records the arguments for stub_last_config: objects, login and the label given by
    // getTokenInfo stay as they were. The label is read as a C string, so it must end with a NUL.
    gState.lastConfig = config;
    gState.lastTokenLabel = reinterpret_cast<const char*>(label);
    return CKR_OK;
}
// Present so that the module passes the layer's library check.
STUB_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE, CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}
STUB_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE, CK_BYTE*, CK_ULONG) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The stub serves as the outside bank-login library too.
STUB_EXPORT int FS_EraCOM_BankLogin(const char* sessionKeyFile, const char* pinFile, uint32_t session) {
    // Succeeds with 0 only for two non-null paths and the stub's own session handle. The files
    // themselves are not opened.
    return sessionKeyFile && pinFile && session == kSession ? 0 : static_cast<int>(CKR_PIN_INCORRECT);
}

// ---- Test controls ----
STUB_EXPORT void stub_set_find_answer(CK_ULONG count) {
    // Zero brings back the ordinary paging through the search results.
    gState.findAnswer = count;
}
STUB_EXPORT CK_FLAGS stub_init_flags(bool* callbacks) {
    *callbacks = gState.initCallbacks;
    return gState.initFlags;
}
STUB_EXPORT void stub_set_device_error(CK_ULONG word) {
    gState.deviceError = word;
}
STUB_EXPORT CK_BYTE stub_pin_flag(void) {
    return gState.pinFlag;
}
STUB_EXPORT void stub_last_config(KvXP11TokenConfig* config, char* label, size_t size) {
    *config = gState.lastConfig;
    // strncpy adds no NUL when the label fills the space, so the last byte is set by hand. The
    // size must be at least 1; a longer label is cut to size - 1 characters.
    std::strncpy(label, gState.lastTokenLabel.c_str(), size - 1);
    label[size - 1] = '\0';
}
