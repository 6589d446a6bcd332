// USB HID token layer: lists the touch-sensor token, connects to it and exchanges APDUs in
// HID feature reports on its interface 3. Results are 0 or one of the UKEY_ codes.
#pragma once

#include <cstdint>

class KalmoraHidTransport;

constexpr uint64_t UKEY_OK = 0;
constexpr uint64_t UKEY_ERR_ARGUMENT = 0x0F000001;   // bad argument, or a transport other than HID
constexpr uint64_t UKEY_ERR_HANDLE = 0x0F000002;     // handle not connected
constexpr uint64_t UKEY_ERR_EXHAUSTED = 0x0F000003;  // table full, unknown name, no memory, no handle left
constexpr uint64_t UKEY_ERR_BUFFER = 0x0F000004;     // caller's buffer too small; needed length written
constexpr uint64_t UKEY_ERR_TRANSFER = 0x0F000005;   // open or transfer failed, impossible length
constexpr uint64_t UKEY_ERR_STATUS = 0x0F000006;  // the token answered a status word the caller does not know
constexpr uint64_t UKEY_ERR_NOT_FOUND = 0x0F00000E;  // token not among the devices, or no device list
constexpr uint64_t UKEY_ERR_NO_ANSWER = 0x0F000011;  // no answer within the polling limit
constexpr uint64_t UKEY_NOT_TOUCHED = 0xF0000016;    // status word 6985 to the touch query

extern "C" {
uint64_t ListDevs(char* names, unsigned long* len, unsigned long* count);
uint64_t ConnectDev(const char* name, int* handle);
// 0 when the sensor was touched (status word 9000), UKEY_NOT_TOUCHED for 6985.
uint64_t CheckUserTouch(int handle);

uint64_t UKeySCListDevs(char* names, unsigned long* len, unsigned long* count);
uint64_t UKeySCConnectDev(const char* name, int* handle);
uint64_t UKeySCTransmit(int handle, const unsigned char* command, unsigned long commandLength,
                        unsigned long mode, unsigned char* response, unsigned long* responseLength,
                        unsigned long* statusWord);

uint64_t UKeySCListDevs_HID(char* names, unsigned long* len, unsigned long* count);
uint64_t UKeySCConnectDev_HID(const char* path, int* handle);
uint64_t UKeySCTransmit_HID(int handle, const unsigned char* command, unsigned long commandLength,
                            unsigned long mode, unsigned char* response, unsigned long* responseLength,
                            unsigned long* statusWord);
uint64_t UKeySCTransmitEx_HID(const unsigned char* command, unsigned long commandLength, unsigned long mode,
                              unsigned char* out, unsigned long* outLength);
}

// The transport the layer talks through; hidraw unless a test puts its own in place.
void UKeySetTransport(KalmoraHidTransport* transport);
