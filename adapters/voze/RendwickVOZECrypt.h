// Component functions of the government-PKI card adapter (its state is in VozeState.h): what
// its JSON functions call. Text answers are new heap texts (free); data functions answer null on
// failure and keep the reason in rtn, which get_lastError reads back.
#pragma once

#include <stdint.h>

#include "AdapterExport.h"
#include "DialogTexts.h"
#include "KvXCrypt.h"
#include "VozeState.h"

extern "C" {

// ---- Card components ----
KALMORA_ADAPTER_EXPORT const char* GetVersion(void);
KALMORA_ADAPTER_EXPORT int get_lastError(void);
KALMORA_ADAPTER_EXPORT int VOZE_DetectCard(int flags);
KALMORA_ADAPTER_EXPORT int VOZE_VerifyPIN(const char* pin, int flags);
KALMORA_ADAPTER_EXPORT char* GetReaderList(void);
KALMORA_ADAPTER_EXPORT int P11SetSlotByReaderName(const char* readerName);
KALMORA_ADAPTER_EXPORT char* VOZE_SignData(const char* pin, const char* data, const char* codePage, int flags,
                                           int hashFlag);
KALMORA_ADAPTER_EXPORT char* VOZE_PureSign(const char* pin, const char* data, const char* codePage, int flags,
                                           int hashFlag);
KALMORA_ADAPTER_EXPORT char* VOZE_EnumCerts(int flags);
KALMORA_ADAPTER_EXPORT char* CAPICertGetSubject(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* CAPICertGetIssuer(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* CAPICertGetSerialNumber(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* CAPICertGetNotBefore(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* CAPICertGetNotAfter(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* VOZE_GetTailOfCitizenID(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT int VOZE_GetCertType(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* VOZE_GetCertTypeOID(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* VOZE_GetOrganizationID(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* VOZE_GetCardHolderRank(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT char* VOZE_GetEntityOID(const char* cert, int flags);
KALMORA_ADAPTER_EXPORT int DetectReplug(const char* provider, const char* reader, const char* advReaderList,
                                        int flags, int replugTime);
KALMORA_ADAPTER_EXPORT int VOZE_SignDataInit(const char* pin, int flags);
KALMORA_ADAPTER_EXPORT char* VOZE_SignDataUpdate(const char* data, const char* codePage, int flags,
                                                 int hashFlag);
KALMORA_ADAPTER_EXPORT int VOZE_SignDataFinal(int flags);
KALMORA_ADAPTER_EXPORT char* get_string(const char* text);

// ---- Nonce signing and the transaction MAC ----
KALMORA_ADAPTER_EXPORT char* VOZE_SignDataEx(const char* pin, const char* data, const char* codePage,
                                             const char* nonce, int flags, int hashFlag);
KALMORA_ADAPTER_EXPORT char* VOZE_PureSignEx(const char* pin, const char* data, const char* codePage,
                                             const char* nonce, int flags, int hashFlag);
KALMORA_ADAPTER_EXPORT char* VOZE_SignDataUpdateEx(const char* data, const char* codePage, const char* nonce,
                                                   int flags, int hashFlag);
KALMORA_ADAPTER_EXPORT const char* GetTMAC(void);
KALMORA_ADAPTER_EXPORT int CreateMAC(const unsigned char* nonce, uint64_t nonceLength, const char* signature,
                                     uint64_t signatureLength, char* out);

// ---- Server challenge and the advanced-reader message ----
KALMORA_ADAPTER_EXPORT int GetM(char** challenge, char** response);
KALMORA_ADAPTER_EXPORT char* GetServerAuth(void);
KALMORA_ADAPTER_EXPORT int VerifyServerResponse(const char* response);
KALMORA_ADAPTER_EXPORT int DecryptMessage(const char* guid, const char* word, const unsigned char* cipher,
                                          uint64_t length, char** plain);

// ---- PKCS#12 and dialog strings ----
KALMORA_ADAPTER_EXPORT int CryptParsePKCS12(const char* pfxPath, const char* pass);
KALMORA_ADAPTER_EXPORT char* GetRtnPrivateKey(void);
KALMORA_ADAPTER_EXPORT char* GetRtnCertificate(void);
KALMORA_ADAPTER_EXPORT char* CryptSign(const char* cert, const char* key, const char* keyPass, int store,
                                       const char* data, int flags, int keyUsage, int hashFlag);
KALMORA_ADAPTER_EXPORT int SetDialogString(int dialogId, int location, const char* contents);
}

// Gives back what the library copy keeps between calls (kept texts, an open split
// signature with its token session and login); run at Kalmora_Release, and again, finding
// nothing, when the copy unloads.
void vozeReleaseKept();

// Result codes of the components beside the crypto library's and the token layer's.
enum RendwickVOZEResult : int {
    KVVOZE_NOTHING_KEPT = 5100,      // no PKCS#12 parse to hand out
    KVVOZE_BAD_RESPONSE = 5907,      // wrong, missing or premature server response
    KVVOZE_NO_SLOT = 9056,           // no slot matches the reader name
    KVVOZE_PASSWORD_DIALOG = 28001,  // SetDialogString: the password window
    KVVOZE_DIALOG_TITLE = 51005,
    KVVOZE_DIALOG_INFO = 51007,
};
