// A library under the card module's name that must never be loaded: loading it runs its
// constructor, which leaves a mark beside it. Kept small: a page sends it in one request.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoaded(void) {
    Dl_info info;
    if (dladdr((void*)&markLoaded, &info) == 0 || info.dli_fname == NULL) return;
    char mark[4096];
    if (snprintf(mark, sizeof mark, "%s.ran", info.dli_fname) >= (int)sizeof mark) return;
    int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}
