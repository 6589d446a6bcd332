// A PKCS#12 file read into the texts the adapters keep: its first user certificate, that
// certificate's public key and its first private key, each as Base64 lines.
#pragma once

#include "KvXCrypt.h"

// Unpacks the file with pass and encodes the private key under keyPass. Every step's code
// ends the chain at the first failure; blobs filled before it stay filled (5902 the file
// cannot be opened, 5903 it lies in the daemon's folders, 5071 a wrong password).
int kvParsePkcs12File(const char* path, const char* pass, const char* keyPass, KvXCryptBlob* cert,
                      KvXCryptBlob* publicKey, KvXCryptBlob* privateKey);
