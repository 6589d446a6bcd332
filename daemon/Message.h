// Message envelope between the daemon and its monitor (sender, receiver, instruction,
// text, sending time and a SHA-512 over them), the hex SHA helpers on mbed TLS, and
// the receiver controls. No transport exists: sendIPCMsg sends nothing.
#pragma once

// Nine owned texts; the record itself comes from malloc and goes with KalmoraMessageFinal.
struct KalmoraMessage {
    char* From;
    char* To;
    char* Instruction;  // may be null
    char* Message;
    char* TimeValue1;  // time text characters 0-2
    char* TimeValue2;  // 3-6
    char* TimeValue3;  // 7-10
    char* TimeValue4;  // 11-15
    char* HashValue;   // 128 upper-case hex digits
};

// Upper-case hex digest of the text's bytes (without its NUL); NULL for NULL.
char* SHA512(const char* text);
char* SHA384(const char* text);
char* SHA256(const char* text);
char* SHA224(const char* text);
char* SHA1(const char* text);
// Upper-case hex text of count bytes; NULL for NULL bytes.
char* StringToHex(const unsigned char* bytes, unsigned long count);

// New envelope stamped now, with its hash; NULL when from, to or message is NULL.
KalmoraMessage* getKalmoraMessage(const char* from, const char* to, const char* instruction,
                                  const char* message);
// Envelope read from its JSON form, hash taken over unchanged; NULL for NULL.
KalmoraMessage* getKalmoraMessage(const char* json);
// Heap SHA-512 hex of From, To, the four time parts, CR, Instruction and Message.
char* getKalmoraMessageHash(const KalmoraMessage* message);
// Heap one-line JSON form; NULL when a member (or the envelope) is missing.
char* KalmoraMessageToJson(const KalmoraMessage* message);
// True when the envelope is at most 2 seconds old and its hash matches.
bool verifyMessage(const KalmoraMessage* message);
void KalmoraMessageFinal(KalmoraMessage* message);

// Always false: there is no transport.
bool sendIPCMsg(const char* from, const char* to, const char* instruction, const char* message);

typedef void (*KalmoraMessageCallback)();
void setStart(KalmoraMessageCallback callback);
void setStop(KalmoraMessageCallback callback);
void setRestart(KalmoraMessageCallback callback);
void setFinal(KalmoraMessageCallback callback);
void setMessageLock(bool* flag);
// Starts nothing (no transport); stopMessageReceiver joins a receiver if one ever ran.
void startMessageReceiver(const char* channel);
void stopMessageReceiver();
