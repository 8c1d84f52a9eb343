// A shared object for LD_PRELOAD that holds each fsync() and fdatasync() of the process that
// loads it for ORVANE_TEST_FSYNC_DELAY_MS milliseconds before it makes the call: a disk that takes
// seconds to make a write lasting (a loaded or failing disk, a network home). Loaded into the
// application only: the keyring's daemon and the tests' own processes keep the disk's speed.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>

static void holdBeforeSync(void) {
    const char* value = getenv("ORVANE_TEST_FSYNC_DELAY_MS");
    if (value == NULL) return;
    const long ms = strtol(value, NULL, 10);
    if (ms <= 0) return;
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    // The whole delay, whatever signal wakes the sleep.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int fsync(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    const int saved = errno;
    holdBeforeSync();
    errno = saved;
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int) = NULL;
    if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    const int saved = errno;
    holdBeforeSync();
    errno = saved;
    return real(fd);
}
