// A loadable library that exports no adapter entry point: the daemon must refuse to open a
// session on it.
extern "C" __attribute__((visibility("default"))) int kalmoraTestNotAnAdapter() {
    return 0;
}
