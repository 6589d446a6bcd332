// The process library for hosts other than the daemon. An adapter has no search path of its
// own: it finds libKalmoraProcess.so by name among the libraries its host has loaded, so a
// test that loads an adapter loads the process library first, by its path in the build.
#pragma once

#include <dlfcn.h>

namespace KalmoraRig {

// True once the process library is loaded (it stays loaded: it is linked -z nodelete).
inline bool loadProcessLibrary() {
    static void* const library = dlopen(KALMORA_PROCESS_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    return library != nullptr;
}

}  // namespace KalmoraRig
