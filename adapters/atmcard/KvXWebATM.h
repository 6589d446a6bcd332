/* Chip-card library of the chip-ATM-card adapter: connection and status words, PIN,
 * files, records and serial, transaction fields and compose data, TAC and MAC. One card
 * connection per library instance; calls must not overlap. */
#pragma once

#include <stdint.h>

#include "AdapterExport.h"
#include "KvSCUtil.h"
#include "KvXWebATMResult.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Connection and status words ---- */
KALMORA_ADAPTER_EXPORT int KvWebATM_ConnectCard(const char* reader, long exclusive, int unused);
KALMORA_ADAPTER_EXPORT int KvWebATM_SelectAID(int unused);
/* Returns KVATM_OK with or without a connection. The status word, the file mark and the PIN range
   are kept. */
KALMORA_ADAPTER_EXPORT int KvWebATM_DisconnectCard(int unused);
KALMORA_ADAPTER_EXPORT int KvWebATM_CheckStatus(int unused);
/* The record is lent, not given: it stays owned by the library and is invalid after the next
   connect or disconnect. Null means no connection. */
KALMORA_ADAPTER_EXPORT _scinfo* KvWebATM_GetStatus(void);
/* The library releases the given record later, so the caller must not release it as well. */
KALMORA_ADAPTER_EXPORT _scinfo* KvWebATM_SetStatus(_scinfo* card);
/* A copy by value, zeroed when there is no connection. It does not follow later changes of the
   connection. */
KALMORA_ADAPTER_EXPORT _scinfo getStatus(void);
/* Meaningful only after a call whose exchange went through, since a failed one leaves the older
   word. */
KALMORA_ADAPTER_EXPORT uint32_t GetSW12(void);
KALMORA_ADAPTER_EXPORT int SW12_TRAN(uint32_t sw);
KALMORA_ADAPTER_EXPORT int RTN_TRAN(long connectResult);
/* size includes the closing NUL, and a longer name is cut to fit. A null name is allowed when only
   the connection is wanted. */
KALMORA_ADAPTER_EXPORT int KvWebATM_SelectReaderWithCard(const char* readers, char* name, int size,
                                                         int exclusive);

/* ---- PIN ---- */
KALMORA_ADAPTER_EXPORT int KvWebATM_VerifyPIN(const char* pin, int length, int flags);
KALMORA_ADAPTER_EXPORT int KvWebATM_VerifyPIN_Adv(const char* pin, int length, int flags);
/* newLength must lie in the range of KvWebATM_SetPINRange, and the new PIN must consist of digits. */
KALMORA_ADAPTER_EXPORT int KvWebATM_ChangePIN(const char* pin, int length, const char* newPin, int newLength,
                                              int flags);
KALMORA_ADAPTER_EXPORT int KvWebATM_ResetPIN(const char* newPin);
/* Applies to later checks of old and new PINs alike. The result is the maximum, not an error code. */
KALMORA_ADAPTER_EXPORT int KvWebATM_SetPINRange(int minimum, int maximum);
KALMORA_ADAPTER_EXPORT int KvWebATM_CheckPassLen(int length, int unused);
KALMORA_ADAPTER_EXPORT int KvWebATM_CheckPassFormatWithNum(const char* text, int unused);

/* ---- Files, records, serial ---- */
KALMORA_ADAPTER_EXPORT int KvWebATM_SelectEF(const char* efid, int unused);
/* Flags combine: 0x1000000 returns hex, 0x10 keeps the first two bytes and does not stop at a NUL,
   and 0x1 turns off the three-field split of file 1080, which otherwise takes precedence over
   0x10. */
KALMORA_ADAPTER_EXPORT int KvWebATM_ReadRecord(int record, long flags, char** data, int* length);
KALMORA_ADAPTER_EXPORT int KvWebATM_GetSN(int unused, char** text, int* length);
/* record runs from 1 to 10. File 1001 is selected by the call and stays selected afterwards. */
KALMORA_ADAPTER_EXPORT int KvWebATM_GetAccount(int record, int unused, char** text, int* length);
/* hexLength counts characters, not bytes, and must be below 252. */
KALMORA_ADAPTER_EXPORT int KvWebATM_UpdateRecord(int record, const char* hex, int hexLength, int unused);
KALMORA_ADAPTER_EXPORT int KvWebATM_GenRandom(int unused, char** text, int* length);
KALMORA_ADAPTER_EXPORT int KvWebATM_TermAuth(const char* keyId, const char* hex, long hexLength, int unused);

/* ---- Transaction fields and compose data ---- */
KALMORA_ADAPTER_EXPORT int SplitStr(const char* text, char** values, int count, const char* itemSeparator,
                                    const char* valueSeparator, int unused);
KALMORA_ADAPTER_EXPORT int ParseUserConirmData(const char* input, const char* replacement, char** hex,
                                               int unused);
/* The entries of values may be freed and replaced by padded ones, so they must come from the
   library's allocator, and pointers saved before the call may be stale after it. The array must
   reach index 7 for codes 2531, 2532 and 2568. */
KALMORA_ADAPTER_EXPORT int Check_TAC(char** values, int pcode, int flags, char** account);
/* Run Check_TAC first: it pads the fields and makes the account that are joined here. */
KALMORA_ADAPTER_EXPORT int CombineComposeData(int pcode, char** values, const char* account, int unused,
                                              char** compose, int* length);

/* ---- Transaction code and MAC ---- */
KALMORA_ADAPTER_EXPORT int KvWebATM_DoGetTAC(const unsigned char* compose, int length, int unused,
                                             char* serial, char* tac, char* mac, const unsigned char* nonce,
                                             int nonceLength);
KALMORA_ADAPTER_EXPORT int KvWebATM_GetTACEx(const unsigned char* request, int length, int unused,
                                             char** answer, int* answerLength, char* mac,
                                             const unsigned char* nonce, int nonceLength);
KALMORA_ADAPTER_EXPORT int KvWebATM_GetTAC(const unsigned char* request, int length, int unused,
                                           char** answer, int* answerLength);
KALMORA_ADAPTER_EXPORT int KvWebATM_WRITE_RECORD_W_SNUM_TAC(const unsigned char* request, int length,
                                                            int unused, char** answer, int* answerLength);
KALMORA_ADAPTER_EXPORT int KvWebATM_VerifyPINEx_GetTAC(int unused);
KALMORA_ADAPTER_EXPORT int CreateMAC(const unsigned char* first, int firstLength, const unsigned char* second,
                                     int secondLength, char** mac);
KALMORA_ADAPTER_EXPORT int KvWebATM_DecryptMessage(const char* classId, const char* className,
                                                   const unsigned char* cipher, unsigned long length,
                                                   int unused, char** plain);
KALMORA_ADAPTER_EXPORT int KvWebATM_CheckAdvReader(const char* reader, const char* list, const char* classId,
                                                   const char* className, int flags, int replugSeconds,
                                                   int* code);

#ifdef __cplusplus
}
#endif

/* Library state that the adapter's components and tests read. */
struct KvWebATMState {
    KvWebATMState() = default;
    /* Declaring the move assignment also removes the implicit copies, so two records cannot end up
       owning one connection. */
    KvWebATMState& operator=(KvWebATMState&& other) noexcept;
    /* A library copy that is unloaded gives its connection back. */
    ~KvWebATMState();
    _scinfo* status = nullptr; /* the current connection, owned */
    uint32_t guiSW12 = 0;      /* status word of the last exchange */
    char selectedEFID[5] = {}; /* "1080" while EF 1080 is selected */
    /* While true, KvWebATM_VerifyPIN skips its length and digit checks; KvWebATM_ConnectCard
       resets it. */
    bool gisAdvReader = false;
    int32_t gMinPassLen = 6;
    /* Equal to the sixteen digits that fit the eight-byte PIN block; a higher value does not lift
       that limit. */
    int32_t gMaxPassLen = 16;
};
KvWebATMState& kvWebATMState();
