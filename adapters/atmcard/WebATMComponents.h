// Component functions of the chip-ATM-card adapter: one per JSON function, keeping the
// adapter's state between calls (last result code, reader name, advanced-reader flag, the
// last TAC, serial and MAC).
#pragma once

#include <cstdint>

#include "AdapterExport.h"

extern "C" {
// The result of the last component call that stores one; "GetErrorCode" reads it back.
KALMORA_ADAPTER_EXPORT extern int32_t rtn;
}

struct WebATMComponentState {
    char gsReaderName[256] = {};
    bool isAdvReader = false;
    char TSAC[48] = {};
    char SN[48] = {};
    char TMAC[112] = {};
};
WebATMComponentState& webATMComponents();

namespace WebATM {

extern const char* const kVersion;

int Kv_SendString(const char* text);
int SetLanguage(const char* word);
const char* GetVersion();
char* GetReaderList();
int GetCardStatus();
int ConnectCard(const char* reader);
int DisconnectCard();
int VerifyPIN(const char* reader, const char* advList, const char* pin, int flags, int replugSeconds);
int ChangePIN(const char* pin, const char* newPin);
int GetErrorCode();
char* GetSN();
int SelectEF(const char* efid);
char* ReadRecord(int index, int flags);
char* GetTAC(const char* data, const char* nonce, int flags);
int GenerateTAC(const char* pin, int pcode, const char* fields, const char* confirm, const char* nonce,
                int flags);
const char* GetTSAC();
const char* GetTSN();
const char* GetTMAC();
int DetectAdvReader(const char* reader, const char* encryptedList, int flags, int replugSeconds);
int DoVerifyPIN(const char* pin);

}  // namespace WebATM
