// The daemon's TLS private key: rebuilt at start from the per-installation key file
// that KalmoraKeyTool writes beside the daemon, and wiped again after use.
//
// Key file "data.key" (mode 0600, owned by the user, a regular file, no link), text lines:
//   KalmoraKeyFile 1
//   EC <hex of the AES-256-CBC cipher bytes of the PEM private key, as AES256_Encrypt_CBC makes them>
//   iv <32 hex digits: the CBC initialisation vector of EC>
//   RandomSeed <decimal 32-bit seed of the walk through DataTable>
//   DataTable <81 decimal 16-bit numbers: the 9 x 9 table, row by row, hiding the AES key text>
// The AES key is the 64 hex digits that the seeded walk through DataTable yields.
#pragma once

constexpr const char* KalmoraKeyFileName = "data.key";

// PEM private-key text on the heap (release with _B), or NULL; reads the key file
// beside the executable.
char* getKey();
// The same from a given key file.
char* getKey(const char* keyFilePath);
// The AES key text rebuilt from the DataTable and RandomSeed that getKey has loaded; NULL without them.
char* _A();
// Overwrites the text with random bytes, frees it and clears the pointer.
void _B(char** text);
