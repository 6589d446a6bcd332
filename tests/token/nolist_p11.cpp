// A shared library that is no PKCS#11 module: it lacks C_GetFunctionList.
extern "C" __attribute__((visibility("default"))) int C_Initialize(void*) {
    return 0;
}
