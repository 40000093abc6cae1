// Loaded with LD_PRELOAD in front of the C library: opening /dev/null fails,
// as on a system where it is missing or out of reach. Everything else opens as
// usual. Both entry points are defined, so the build's own file offset size
// must not rename one onto the other.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

using OpenCall = int (*)(const char*, int, ...);

int open_through(const char* name, const char* path, int flags, mode_t mode) {
    if (std::strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    auto real = reinterpret_cast<OpenCall>(dlsym(RTLD_NEXT, name));
    return real(path, flags, mode);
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
