/* PC/SC helpers over pcsc-lite: reader list, the card record of one connection, APDU
 * exchange with status-word mapping, card serial and card presence; result codes in
 * KvSCResult.h. */
#pragma once

#include <PCSC/winscard.h>
#include <stddef.h>
#include <stdint.h>

#include "KalmoraExport.h"
#include "KvSCResult.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The card record of one connection. pcsc-lite's handles are 8 bytes wide on this
 * platform, so they are kept in their own types; every count is converted at the call. */
typedef struct _scinfo {
    uint32_t activeProtocol; /* SCARD_PROTOCOL_T0, _T1 or _RAW */
    uint8_t atr[36];
    uint32_t atrLength; /* 33 until the status query */
    char readerName[256];
    uint32_t readerNameLength; /* 256 until the status query */
    uint32_t cardState;        /* as SCardStatus reports it; SCARD_ABSENT bit means no card */
    SCARDCONTEXT context;
    SCARDHANDLE card; /* 0: not connected */
    void* extra;      /* released with the record */
    const SCARD_IO_REQUEST* sendPci;
} _scinfo;

KALMORA_EXPORT void* KvSCMemMalloc(size_t size);
KALMORA_EXPORT void* KvSCMemRealloc(void* block, size_t size);
KALMORA_EXPORT void KvSCMemFree(void* block);

KALMORA_EXPORT void KvSCStatusInit(_scinfo* card);
/* Reader names as a multi-string (each ended by NUL, the list by an empty name) from
 * KvSCMemMalloc; no reader gives a one-byte empty list. */
KALMORA_EXPORT int KvSCListReaders(const char* groups, char** list, uint32_t* length);
/* Connects to the card in the reader; *card is reused when it holds a context, else made. */
KALMORA_EXPORT int KvSCScanCardInReader(const char* reader, int exclusive, _scinfo** card);
KALMORA_EXPORT int KvSCStatusRelease(_scinfo* card);
KALMORA_EXPORT int KvSCStatusRelease2(_scinfo* card, uint32_t disposition);

/* One APDU; *answerLength is the capacity in and the answer length without the status
 * word out; the status word goes to *sw and is not judged. */
KALMORA_EXPORT int sendRawAPDU(_scinfo* card, const uint8_t* apdu, uint32_t length, uint8_t* answer,
                               uint32_t* answerLength, int* sw);
/* noSendDump keeps the command out of the log: every APDU that carries a PIN uses it. */
KALMORA_EXPORT int sendRawAPDUEx(_scinfo* card, const uint8_t* apdu, uint32_t length, uint8_t* answer,
                                 uint32_t* answerLength, int* sw, int noSendDump);
KALMORA_EXPORT int sendRawAPDUs(_scinfo* card, int count, const uint8_t (*apdus)[256],
                                const uint32_t* lengths, uint8_t* answer, uint32_t* answerLength, int* sw);
/* A short APDU from its header and data (at most 255 bytes); the status word is mapped to a
 * code. An answer with data and 9000 is handed out in a KvSCMemMalloc block of
 * *answerSize bytes (0 asks for the status word alone). Prints the command: never for PINs. */
KALMORA_EXPORT int sendAPDU(_scinfo* card, int cla, int ins, int p1, int p2, const uint8_t* data,
                            uint32_t dataLength, char** answer, size_t* answerSize);
/* As sendAPDU, but the data of a 9000 answer is copied into the caller's buffer *answer
 * (at least 254 bytes) and the status word handed back unjudged. */
KALMORA_EXPORT int sendAPDU2(_scinfo* card, int cla, int ins, int p1, int p2, const uint8_t* data,
                             uint32_t dataLength, char** answer, size_t* answerLength, int* sw);

KALMORA_EXPORT int KvSC_XGPKISelectFile(_scinfo* card, const uint8_t* fileId, int length, int unused);
/* The 16 bytes of the selected file followed by the status word. */
KALMORA_EXPORT int KvSC_XReadSerial(_scinfo* card, uint8_t out[128]);
KALMORA_EXPORT int KvSC_VOZEGetCardNumber(const char* reader, uint8_t out[128]);

/* 0 when a reader whose name begins with the prefix (any reader for null or "") holds a card. */
KALMORA_EXPORT int DetectCardStatus(const char* readerPrefix);
KALMORA_EXPORT int DetectCardDisabledStatus(void);

/* How long an exchange may wait for the card (0: the built-in 60 s). One that runs out, or
 * that the daemon's stop ends (kvscProcessAbandonExchanges), answers KVSC_ERR_TRANSMIT and
 * leaves its record without connection (13 until it is connected again). Process-wide; not
 * exported. */
void kvscSetExchangeLimit(int milliseconds);

KALMORA_EXPORT int bin_to_hex(const uint8_t* bytes, uint32_t count, char* text, int capacity, char separator);
/* *length: capacity in, bytes written out. */
KALMORA_EXPORT int hex_to_bin(const char* text, uint8_t* bytes, size_t* length);

#ifdef __cplusplus
}
#endif
