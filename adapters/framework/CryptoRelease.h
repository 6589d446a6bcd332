// The crypto library's OpenSSL providers belong to the adapter copy that loaded them: a copy
// that the daemon unloads gives them back.
#pragma once

// Sets the crypto library up now and arranges its release for the copy's unload. Call it
// once from the adapter's set-up: the release is registered after OpenSSL's own clean-up,
// so at process exit it runs before that clean-up, which it must not follow.
void kalmoraReleaseCryptoAtUnload();
