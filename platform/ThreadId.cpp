// Linux: the kernel's thread id stands in for the desktop platform's 64-bit thread id.
#include "ThreadId.h"

#include <unistd.h>

unsigned long kalmoraThreadId() {
    return static_cast<unsigned long>(gettid());
}
