// Random bytes from the kernel, for keys, session ids and the random fill of wiped secrets.
#pragma once

// Fills n bytes; false (and zeros in what is left) when the random device cannot give them.
bool getSecureRandom(void* buffer, int n);
