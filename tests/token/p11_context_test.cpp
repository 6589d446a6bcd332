// Module binding and context: loading, the function list, initialisation
// shared between contexts, slot choice and the locking callbacks.
#include <dlfcn.h>

#include "TokenTest.h"

namespace kvtoken {
namespace {

TEST(Binding, RefusesWhatIsNoModule) {
    KvXP11Context context{};
    // One context serves all the failing calls, so each failure must leave it fit for the next
    // attempt.
    EXPECT_EQ(9110u, KvXP11_MTInit(&context, "/nonexistent/libnothing.so"));
    EXPECT_EQ(9110u, KvXP11_MTInit(&context, nullptr));
    EXPECT_EQ(nullptr, context.binding);
    EXPECT_EQ(9110u, KvXP11_CheckLibrary("/nonexistent/libnothing.so"));
    // A library without C_GetFunctionList.
    EXPECT_EQ(9023u, KvXP11_MTInit(&context, noListModule()));
    EXPECT_EQ(nullptr, context.binding);
    EXPECT_EQ(nullptr, context.slotList);
    // The two entry points report the same defect differently: MTInit gives 9023 and CheckLibrary
    // gives 9006.
    EXPECT_EQ(9006u, KvXP11_CheckLibrary(noListModule()));
    EXPECT_EQ(0u, KvXP11_CheckLibrary(KalmoraRig::SoftHsmToken::module()));
    // No load succeeded, so there is nothing to finalise and the answer is 9111.
    EXPECT_EQ(9111u, KvXP11_Final(&context));
}

TEST(Binding, StandardListLeavesVendorWordsEmpty) {
    KalmoraRig::SoftHsmToken token;
    ASSERT_TRUE(token.ready()) << token.why();
    void* module = dlopen(KalmoraRig::SoftHsmToken::module(), RTLD_LAZY);
    ASSERT_NE(nullptr, module);
    KvXP11FunctionList list{};
    ASSERT_EQ(CKR_OK, KvXP11_LoadLibraryProcessByFuncList(module, &list));
    EXPECT_NE(nullptr, list.C_Sign);
    EXPECT_NE(nullptr, list.C_CloseAllSessions);
    EXPECT_EQ(nullptr, list.C_GetSlotParameter);
    EXPECT_EQ(nullptr, list.C_SetSlotParameter);
    // Missing vendor names answer CKR_FUNCTION_NOT_SUPPORTED.
    CK_ULONG k = 0, n = 0;
    // The entry can be called although the module does not export it, so callers need no null
    // check here, unlike for the two slot parameter entries above.
    EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, list.C_LoginBegin(1, CKU_USER, &k, &n));
    dlclose(module);

    KvXP11Context context{};
    ASSERT_EQ(0u, KvXP11_MTInit(&context, KalmoraRig::SoftHsmToken::module()));
    // An unusual starting value shows that the failing query leaves the caller's variable alone.
    int flag = 7;
    EXPECT_EQ(9023u, KvXP11_GetGEMPinFlag(&context, &flag));
    EXPECT_EQ(7, flag);
    EXPECT_EQ(9023u, KvXP11_SetGEMPinFlag(&context, 1));
    EXPECT_EQ(0u, KvXP11_Final(&context));
}

TEST(Binding, VendorListCarriesSlotParameters) {
    KvXP11Context context{};
    ASSERT_EQ(0u, KvXP11_MTInit(&context, stubModule()));
    // An ASSERT, because the flag calls below make sense only if the module supplies this entry.
    ASSERT_NE(nullptr, context.binding->C_GetSlotParameter);
    int flag = 0;
    EXPECT_EQ(0u, KvXP11_GetGEMPinFlag(&context, &flag));
    EXPECT_EQ(0, flag);
    EXPECT_EQ(0u, KvXP11_SetGEMPinFlag(&context, 1));
    EXPECT_EQ(0u, KvXP11_GetGEMPinFlag(&context, &flag));
    EXPECT_EQ(1, flag);
    EXPECT_EQ(0u, KvXP11_Final(&context));
}

TEST(Context, TwoContextsShareOneModule) {
    KalmoraRig::SoftHsmToken token;
    ASSERT_TRUE(token.ready()) << token.why();
    KvXP11Context first{}, second{};
    ASSERT_EQ(0u, KvXP11_MTInit(&first, KalmoraRig::SoftHsmToken::module()));
    // The module is initialised already; the second context still binds.
    ASSERT_EQ(0u, KvXP11_InitEx(&second, KalmoraRig::SoftHsmToken::module(), KvXP11_SyncMutex()));
    ASSERT_TRUE(selectSlot(&second, token.options().label));
    KvXP11Session session{};
    ASSERT_EQ(0u, KvXP11_SessionOpen(&second, &session));
    // Finalising the first context leaves the second one's session working.
    EXPECT_EQ(0u, KvXP11_Final(&first));
    EXPECT_EQ(0u, KvXP11_Login(&session, token.options().userPin.c_str()));
    CK_BBOOL loggedIn = CK_FALSE;
    EXPECT_EQ(0u, KvXP11_GetSessionInfo(&session, &loggedIn));
    EXPECT_TRUE(loggedIn);
    EXPECT_EQ(0u, KvXP11_SessionClose(&session));
    EXPECT_EQ(0u, KvXP11_Final(&second));
    // The first KvXP11_Final has unbound the context, so a second one is refused with 9111 and
    // does not touch the module.
    EXPECT_EQ(9111u, KvXP11_Final(&second));
}

TEST(Context, SlotChoiceAndReinit) {
    KalmoraRig::SoftHsmToken token;
    ASSERT_TRUE(token.ready()) << token.why();
    KvXP11Context context{};
    ASSERT_EQ(0u, KvXP11_Init(&context, KalmoraRig::SoftHsmToken::module()));
    ASSERT_GE(context.slotCount, 1u);
    ASSERT_TRUE(selectSlot(&context, token.options().label));
    const CK_ULONG chosen = context.slotIndex;
    // Indexes run from 0 to slotCount - 1, so the count itself is the first invalid value. The
    // refusal must keep the earlier choice.
    EXPECT_EQ(9112u, KvXP11_SetCurrentSlot(&context, context.slotCount));
    EXPECT_EQ(chosen, context.slotIndex);
    CK_ULONG count = 0;
    // A null list asks only for the number of slots, following the PKCS#11 habit of calling once
    // for the size.
    EXPECT_EQ(0u, KvXP11_GetSlotList(&context, CK_TRUE, nullptr, &count));
    EXPECT_EQ(context.slotCount, count);
    // Null arguments are accepted on a bound context, and the chosen slot survives the restart.
    EXPECT_EQ(0u, KvXP11_ReInit(&context, nullptr, nullptr));
    EXPECT_EQ(chosen, context.slotIndex);
    EXPECT_NE(nullptr, context.slotList);
    CK_SLOT_INFO* infos = nullptr;
    EXPECT_EQ(0u, KvXP11_GetSlotInfo(&context, &infos));
    ASSERT_NE(nullptr, infos);
    // The array is handed to the caller, who releases it with plain free.
    free(infos);
    EXPECT_EQ(0u, KvXP11_Final(&context));
    EXPECT_EQ(nullptr, context.slotList);
    EXPECT_EQ(9111u, KvXP11_ReInit(&context, nullptr, nullptr));
}

TEST(Context, TokenInfoFieldsAreCut) {
    KvXP11Context context{};
    ASSERT_EQ(0u, KvXP11_MTInit(&context, stubModule()));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(0u, KvXP11_GetTokenInfo(&context, &info));
    // A label filling its 32 bytes stays as given; blanks elsewhere become NULs;
    // every trailing '0' of the time goes, the time's own too.
    EXPECT_EQ(0, memcmp(info.label, "STUB-TOKEN-LABEL-OF-32-CHARACTER", 32));
    EXPECT_EQ(0, info.manufacturerID[0]);
    // The field has 16 characters in PKCS#11, so ten remaining digits mean that six zeros were
    // cut, among them the minutes and seconds of a time on the full hour.
    EXPECT_EQ(std::string("2026122612"), std::string(reinterpret_cast<char*>(info.utcTime), 10));
    EXPECT_EQ(0, info.utcTime[10]);
    CK_SLOT_INFO* slots = nullptr;
    ASSERT_EQ(0u, KvXP11_GetSlotInfo(&context, &slots));
    // The standard pads this field with blanks and no NUL. Comparing it as a C string works only
    // because the blanks were replaced.
    EXPECT_STREQ("Stub reader", reinterpret_cast<char*>(slots[0].slotDescription));
    free(slots);
    EXPECT_EQ(0u, KvXP11_Final(&context));
}

TEST(Mutex, CallbacksAnswerPkcs11Values) {
    void* mutex = nullptr;
    // A null place for the result is a bad argument, while a null mutex passed to the lock or
    // destroy call below is a bad mutex.
    EXPECT_EQ(CKR_ARGUMENTS_BAD, KvXP11_CreateMutex(nullptr));
    ASSERT_EQ(CKR_OK, KvXP11_CreateMutex(&mutex));
    EXPECT_EQ(CKR_OK, KvXP11_LockMutex(mutex));
    EXPECT_EQ(CKR_OK, KvXP11_UnlockMutex(mutex));
    EXPECT_EQ(CKR_OK, KvXP11_DestroyMutex(mutex));
    EXPECT_EQ(CKR_MUTEX_BAD, KvXP11_LockMutex(nullptr));
    EXPECT_EQ(CKR_MUTEX_BAD, KvXP11_DestroyMutex(nullptr));
    const CK_C_INITIALIZE_ARGS* args = KvXP11_SyncMutex();
    // Both functions return the same structure, so it makes no difference which of them a caller
    // passes at initialisation.
    EXPECT_EQ(args, KvXP11_SyncCriticalSection());
    EXPECT_EQ(&KvXP11_CreateMutex, args->CreateMutex);
    // With callbacks given and CKF_OS_LOCKING_OK not set, PKCS#11 requires the module to lock
    // through these callbacks.
    EXPECT_EQ(0u, args->flags);
}

}  // namespace
}  // namespace kvtoken
