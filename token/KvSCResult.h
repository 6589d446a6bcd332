/* Result codes of the PC/SC helpers and the USB detection; 0 is success. */
#pragma once

enum KvSCResult {
    KVSC_OK = 0,
    KVSC_ERR_CONTEXT = 10,           /* no PC/SC context (no pcscd) */
    KVSC_ERR_LIST_READERS = 11,      /* listing the readers failed */
    KVSC_ERR_STATUS = 12,            /* the reader status query failed */
    KVSC_ERR_NOT_CONNECTED = 13,     /* no card record, or one without card handle */
    KVSC_ERR_NO_CARD = 14,           /* no card, or connecting or the status query failed */
    KVSC_ERR_REMOVED = 17,           /* transmit: card removed */
    KVSC_ERR_RESET = 18,             /* transmit: card reset */
    KVSC_ERR_NOT_TRANSACTED = 19,    /* transmit: not transacted */
    KVSC_ERR_TRANSMIT = 20,          /* transmit failed otherwise, no status word came back, or no
                                        answer within the exchange's time limit */
    KVSC_ERR_SW_OTHER = 21,          /* a status word without a code of its own */
    KVSC_ERR_SW_FILE_NOT_FOUND = 22, /* 6A82 */
    KVSC_ERR_SW_6608 = 30,
    KVSC_ERR_SW_6620 = 31,
    KVSC_ERR_GENERAL = 5001, /* no APDU given; the USB device list cannot be read */
    KVSC_ERR_MEMORY = 5002,
    KVSC_ERR_BUFFER_TOO_SMALL = 5003, /* also: too many readers without a card */
    KVSC_ERR_BAD_ARGUMENT = 5005,     /* missing argument, bad hex digit, data too long */
    KVSC_USB_NOT_PRESENT = 5902,      /* no listed USB device attached */
};
