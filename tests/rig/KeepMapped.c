/* Preloaded into the daemon in the thread-sanitizer test run only: adapter copies stay mapped,
   because the sanitizer does not see an unloaded copy's addresses handed to the next copy and
   would report false races on the adapters' globals, hiding the real ones. */
#include <stddef.h>

__attribute__((visibility("default"))) int dlclose(void* handle) {
    (void)handle;
    return 0;
}
