// A seam of the Windows end-to-end tests: linked into a test build of the
// tool with -Wl,--wrap=_imp___close, it makes every close of a descriptor
// report a failure once the descriptor is closed, as a network file system
// does for a write it deferred and lost. Wine reports every close as a
// success, so the failure cannot be had from the system there. The runtime's
// _close is imported from msvcrt.dll: its callers reach it through the
// import's pointer (__imp__close, named __imp___close in 32-bit objects),
// and it is that pointer whose references the link redirects here.
#include <cerrno>

namespace {

int (*real_close)(int) = nullptr;

int failing_close(int fd) {
    if (real_close(fd) != 0) {
        return -1;
    }
    errno = EIO;
    return -1;
}

}  // namespace

extern "C" {
// The import's own pointer, and the one the callers are given in its place.
extern int (*__real__imp___close)(int);
int (*__wrap__imp___close)(int) = [](int fd) {
    real_close = __real__imp___close;
    return failing_close(fd);
};
}
