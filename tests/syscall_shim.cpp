// Loaded with LD_PRELOAD in front of the C library, it makes system calls fail
// the way hostile systems do. KORVANDEL_SHIM chooses how:
//   no-dev-null       opening /dev/null fails, as where it is missing or out of reach
//   eintr             every call of open, read, writev, ftruncate and fsync is
//                     first interrupted by a signal (EINTR) once, then made
//   close-fails:NAME  closing a file named NAME reports a lost write (EIO), as a
//                     network file system does for a write it deferred
//   fifo-swap:NAME    a file named NAME is replaced by a FIFO just before it is
//                     created or opened, as another process could do
// Both open entry points are defined, so the build's own file offset size must
// not rename one onto the other; and the calls are defined here, so the C
// library's fortified inline versions of them must not be.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The mode's name matches, and *arg receives what follows its colon.
bool mode_is(const char* name, const char** arg = nullptr) {
    const char* mode = std::getenv("KORVANDEL_SHIM");
    std::size_t n = std::strlen(name);
    if (mode == nullptr || std::strncmp(mode, name, n) != 0 || (mode[n] != '\0' && mode[n] != ':')) {
        return false;
    }
    if (arg != nullptr) {
        *arg = mode[n] == ':' ? mode + n + 1 : "";
    }
    return true;
}

bool named(const char* path, const char* name) {
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

// In eintr mode, every other call of each kind fails: the first of each pair.
bool interrupt(bool* last_interrupted) {
    if (!mode_is("eintr") || *last_interrupted) {
        *last_interrupted = false;
        return false;
    }
    *last_interrupted = true;
    errno = EINTR;
    return true;
}

template <typename Call>
Call real(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

// The call named, made through the C library unless eintr mode interrupts it.
template <typename Result, typename... Args>
Result interrupted_once(const char* name, bool* interrupted, Args... args) {
    if (interrupt(interrupted)) {
        return -1;
    }
    return real<Result (*)(Args...)>(name)(args...);
}

using OpenCall = int (*)(const char*, int, ...);

int open_through(const char* name, const char* path, int flags, mode_t mode) {
    static bool interrupted = false;
    if (mode_is("no-dev-null") && std::strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    const char* swap = nullptr;
    if (mode_is("fifo-swap", &swap) && named(path, swap)) {
        unlink(path);
        mkfifo(path, 0600);
    }
    if (interrupt(&interrupted)) {
        return -1;
    }
    return real<OpenCall>(name)(path, flags, mode);
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_through("open", path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = mode_argument(flags, args);
    va_end(args);
    return open_through("open64", path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    static bool interrupted = false;
    return interrupted_once<ssize_t>("read", &interrupted, fd, buffer, n);
}

extern "C" ssize_t writev(int fd, const iovec* vec, int count) {
    static bool interrupted = false;
    return interrupted_once<ssize_t>("writev", &interrupted, fd, vec, count);
}

extern "C" int ftruncate(int fd, off_t length) {
    static bool interrupted = false;
    return interrupted_once<int>("ftruncate", &interrupted, fd, length);
}

extern "C" int ftruncate64(int fd, off64_t length) {
    static bool interrupted = false;
    return interrupted_once<int>("ftruncate64", &interrupted, fd, length);
}

extern "C" int fsync(int fd) {
    static bool interrupted = false;
    return interrupted_once<int>("fsync", &interrupted, fd);
}

extern "C" int close(int fd) {
    const char* name = nullptr;
    bool fails = false;
    if (mode_is("close-fails", &name)) {
        char link[64];
        char path[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, path, sizeof path - 1);
        if (n > 0) {
            path[n] = '\0';
            fails = named(path, name);
        }
    }
    int r = real<int (*)(int)>("close")(fd);
    if (fails && r == 0) {
        errno = EIO;
        return -1;
    }
    return r;
}
