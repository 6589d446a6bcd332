// USB reader and token detection over the platform's USB device list: a row is present when
// an attached device has its vendor and product id. Trace lines go to the console.
#include "KvUsbDetect.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "UsbDeviceList.h"

extern "C" {

// Repeated rows stay: the order is the search order callers have seen reported.
const tagUSBInfo tokenList[KVSC_TOKEN_LIST_ROWS] = {
    {"K7Token", 0x2F76, 0x0906},      {"Kx701", 0x2F76, 0x0906},        {"ACS USB", 0x072F, 0x0001},
    {"ACS ACR38U", 0x072F, 0x9000},   {"ACS", 0x072F, 0x90CC},          {"ACS", 0x072F, 0xB100},
    {"GovCA ACR", 0x072F, 0x0001},    {"GovCA ACR", 0x072F, 0x9000},    {"ACR38T-D1", 0x072F, 0x90CC},
    {"ACR39T-A1", 0x072F, 0xB100},    {"ACR38T-D1", 0x072F, 0x90CC},    {"ACR39T-A1", 0x072F, 0xB100},
    {"ACR39U ICC", 0x072F, 0xB100},   {"ACS CCID USB", 0x072F, 0x90CC}, {"eToken", 0x0529, 0x0620},
    {"eToken", 0x0529, 0x3002},       {"eToken", 0x0529, 0x0600},       {"eToken", 0x0529, 0x3002},
    {"K50", 0x08E6, 0x3438},          {"K50", 0x08E6, 0x3438},          {"ACS USB", 0x072F, 0xB100},
    {"K50", 0x08E6, 0x3437},          {"Ostrel", 0x32A3, 0x3201},       {"Ostrel", 0x32A3, 0x3202},
    {"Ostrel", 0x32A3, 0x3203},       {"Ostrel", 0x32A3, 0x3204},       {"e-gate", 0x08E6, 0x3438},
    {"e-gate", 0x08E6, 0x3438},       {"e-gate", 0x0973, 0x0001},       {"e-gate", 0x0973, 0x0001},
    {"iKey2032", 0x04B9, 0x1202},     {"iKey2032", 0x04B9, 0x1202},     {"iKey2032", 0x04B9, 0x1202},
    {"iKey2032", 0x04B9, 0x1202},     {"StarKey", 0x096E, 0xA001},      {"ezSign", 0x0B0C, 0x105E},
    {"ezSign", 0x0B0C, 0x107E},       {"S-Key64", 0x5448, 0x0003},      {"S-KeyAuto", 0x5448, 0x0004},
    {"iKey2000", 0x04B9, 0x1200},     {"iKey2000", 0x04B9, 0x1200},     {"GovCA e-gate", 0x0973, 0x0001},
    {"GovCA e-gate", 0x0973, 0x0001}, {"A-Key", 0x10DE, 0x1880},        {"A-Key", 0x10DE, 0x1880},
    {"K1100", 0x08E6, 0x3440},
};

tagUSBInfo* tokenListCus = nullptr;
int tokenListCusSize = 0;

// Only the table pointer chooses between the two tables, not the row count: a table set with 0
// rows still replaces the built-in one, and DetectUSBStatus then has no row to find. The count is
// taken as given and bounds the search, so it must not exceed the table.
void DetectSetUSBList(tagUSBInfo* table, int rows) {
    if (!table) return;
    tokenListCus = table;
    tokenListCusSize = rows;
}

int DetectUSBStatus(const char* filter, const char* unused) {
    int rc = tokenListCus ? DetectUSBStatus_Mac(tokenListCus, tokenListCusSize, filter, unused)
                          : DetectUSBStatus_Mac(tokenList, KVSC_TOKEN_LIST_ROWS, filter, unused);
    printf("DetectUSBStatus %d\n", rc);
    fflush(stdout);
    return rc;
}

// Takes one snapshot of the attached devices, walks the rows in table order and stops at the first
// passing row whose two ids match. A null table is treated as having no rows.
int DetectUSBStatus_Mac(const tagUSBInfo* table, int rows, const char* filter, const char* unused) {
    std::vector<KalmoraUsbDevice> devices;
    // A failed listing is kept apart from an empty one: no device attached is a normal answer, not
    // an error.
    if (kalmoraListUsbDevices(devices) != 0) return KVSC_ERR_GENERAL;
    // A null filter and an empty one both let each row through.
    const bool filtered = filter && *filter;
    bool tried = false;
    for (int i = 0; table && i < rows; ++i) {
        // A caller's row need not end its name inside the field.
        char name[sizeof table[i].name + 1];
        memcpy(name, table[i].name, sizeof table[i].name);
        name[sizeof table[i].name] = '\0';
        // The match is case-sensitive and works both ways: the filter "ACS" passes the row "ACS
        // ACR38U", and the filter "ACS ACR38U" passes the row "ACS".
        if (filtered && !strstr(name, filter) && !strstr(filter, name)) continue;
        tried = true;
        printf("Detect {pid:0x%04x,vid:0x%04x}\n", table[i].pid, table[i].vid);
        for (const KalmoraUsbDevice& device : devices) {
            if (device.vendor == table[i].vid && device.product == table[i].pid) {
                printf("\033[1;33;32mAlready-present!!\033[0m\n");
                printf("Handled!!\n");
                fflush(stdout);
                return KVSC_OK;
            }
        }
    }
    // Printed only when some row was compared with the devices; a filter that passes no row gives
    // the same return value without this line.
    if (tried) printf("\033[1;33;32mNot-Yet-present!!\033[0m\n");
    fflush(stdout);
    return KVSC_USB_NOT_PRESENT;
}

// The answer is fixed: no device list is read and neither table is consulted.
int DetectUSBDisabledStatus(void) {
    printf("DetectUSBDisabledStatus %d\n", 0);
    fflush(stdout);
    return KVSC_OK;
}

}  // extern "C"
