// Loaded with LD_PRELOAD in front of the C library, it makes system calls fail
// the way hostile systems do. KORVANDEL_SHIM chooses how, as one mode or
// several separated by commas:
//   no-dev-null       opening /dev/null fails, as where it is missing or out of reach
//   eintr             every call of open, read, writev, ftruncate and fsync is
//                     first interrupted by a signal (EINTR) once, then made
//   close-fails:NAME  closing a file named NAME reports a lost write (EIO), as a
//                     network file system does for a write it deferred
//   fifo-swap:NAME    a file named NAME is replaced by a FIFO just before it is
//                     created or opened, as another process could do
// and, on a descriptor of a file named NAME (as /proc/self/fd shows it), the
// Kth such call only (K is 1 when not given):
//   fstat-fails:NAME[:K]      fstat fails (EIO)
//   lseek-fails:NAME[:K]      lseek fails (EIO)
//   ftruncate-fails:NAME[:K]  ftruncate fails (EDQUOT), as over a disk quota
//   fsync-fails:NAME[:K]      fsync fails (EIO), as when the write-back fails
// and on the output's bytes:
//   writev-fails:NAME:N  once N bytes went to NAME, the request that would
//                     take more takes only what reaches N, and the next one
//                     fails (EIO) having written nothing; those after it are made
//   writev-zero:NAME:N   once N bytes went to NAME, every write request of it
//                     returns 0 having written nothing, as a FUSE file system may
// and:
//   loop-query-fails  asking a loop device for its status (LOOP_GET_STATUS64)
//                     fails (ENOTTY), as for a block device of another kind
//   fstatfs-fails     asking for the file system of a descriptor (fstatfs)
//                     fails (ENOSYS), as under a system that does not know it
//   no-dev-loop       opening a loop device by its name /dev/loopN fails
//                     (EACCES), as for a user without the right to
//   loop-partition:DISK:PART1[:PART2...]  the block devices whose nodes in the
//                     current folder are named PART1, PART2, ... show in /sys
//                     as partitions 1, 2, ... of the loop device whose node is
//                     named DISK (their place, readlink of /sys/dev/block/M:N,
//                     and their disk's number, /sys/dev/block/M:N/../dev)
//   nofile-unlimited  the hard limit on open files reads as none (RLIM_INFINITY),
//                     as on systems other than Linux
//   no-dtype          readdir gives no entry its type (DT_UNKNOWN), as some
//                     network and FUSE file systems do
// The files that the coverage build writes its counts into (*.gcda) are
// opened as asked, whatever the mode.
// Both open entry points are defined, so the build's own file offset size must
// not rename one onto the other; and the calls are defined here, so the C
// library's fortified inline versions of them must not be.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One of the modes has this name, and arg (when given, of ARG_SIZE bytes)
// receives what follows its colon, up to the next mode.
constexpr std::size_t ARG_SIZE = 256;

bool mode_is(const char* name, char* arg = nullptr) {
    const char* mode = std::getenv("KORVANDEL_SHIM");
    std::size_t n = std::strlen(name);
    while (mode != nullptr && *mode != '\0') {
        std::size_t length = std::strcspn(mode, ",");
        if (length >= n && std::strncmp(mode, name, n) == 0 && (length == n || mode[n] == ':')) {
            if (arg != nullptr) {
                std::size_t a = length > n ? length - n - 1 : 0;
                a = a < ARG_SIZE - 1 ? a : ARG_SIZE - 1;
                std::memcpy(arg, mode + n + (length > n ? 1 : 0), a);
                arg[a] = '\0';
            }
            return true;
        }
        mode += length;
        if (*mode == ',') {
            ++mode;
        }
    }
    return false;
}

bool named(const char* path, const char* name) {
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

bool coverage_data(const char* path) {
    std::size_t n = std::strlen(path);
    return n >= 5 && std::strcmp(path + n - 5, ".gcda") == 0;
}

// Whether the descriptor is open on a file of that name.
bool fd_named(int fd, const char* name) {
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) {
        return false;
    }
    path[n] = '\0';
    return named(path, name);
}

// The name in "NAME" or "NAME:NUMBER", and the number (or 1).
long long split_arg(char* arg) {
    char* colon = std::strchr(arg, ':');
    if (colon == nullptr) {
        return 1;
    }
    *colon = '\0';
    return std::strtoll(colon + 1, nullptr, 10);
}

// In mode "CALL-fails:NAME[:K]", whether this call on fd, counted in *calls
// among those on NAME, is the Kth; errno is then set to error.
bool call_fails(const char* mode, int fd, long long* calls, int error) {
    char arg[ARG_SIZE];
    if (!mode_is(mode, arg)) {
        return false;
    }
    long long from = split_arg(arg);
    if (!fd_named(fd, arg) || ++*calls != from) {
        return false;
    }
    errno = error;
    return true;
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

// In loop-partition mode, the partition whose /sys entry the path is, as
// readlink (link true) or the disk's number (its "/../dev"): fills the place
// or the name of the disk's own number file, and tells whether it was one.
bool partition_entry(const char* path, bool link, char* out, std::size_t size) {
    char arg[ARG_SIZE];
    if (!mode_is("loop-partition", arg)) {
        return false;
    }
    char* disk = arg;
    char* part = std::strchr(arg, ':');
    struct stat d;
    if (part == nullptr) {
        return false;
    }
    *part++ = '\0';
    if (stat(disk, &d) != 0) {
        return false;
    }
    for (int number = 1; part != nullptr; ++number) {
        char* next = std::strchr(part, ':');
        if (next != nullptr) {
            *next++ = '\0';
        }
        struct stat p;
        char entry[96];
        if (stat(part, &p) == 0) {
            std::snprintf(entry, sizeof entry, link ? "/sys/dev/block/%u:%u" : "/sys/dev/block/%u:%u/../dev",
                          major(p.st_rdev), minor(p.st_rdev));
            if (std::strcmp(path, entry) == 0) {
                if (link) {
                    std::snprintf(out, size, "../../devices/virtual/block/loop%u/loop%up%d", minor(d.st_rdev),
                                  minor(d.st_rdev), number);
                } else {
                    std::snprintf(out, size, "/sys/dev/block/%u:%u/dev", major(d.st_rdev), minor(d.st_rdev));
                }
                return true;
            }
        }
        part = next;
    }
    return false;
}

int open_through(const char* name, const char* path, int flags, mode_t mode) {
    static bool interrupted = false;
    if (coverage_data(path)) {
        return real<OpenCall>(name)(path, flags, mode);
    }
    if (mode_is("no-dev-null") && std::strcmp(path, "/dev/null") == 0) {
        errno = EACCES;
        return -1;
    }
    if (mode_is("no-dev-loop") && std::strncmp(path, "/dev/loop", 9) == 0) {
        errno = EACCES;
        return -1;
    }
    char disk_number[ARG_SIZE];
    if (partition_entry(path, false, disk_number, sizeof disk_number)) {
        path = disk_number;
    }
    char swap[ARG_SIZE];
    if (mode_is("fifo-swap", swap) && named(path, swap)) {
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
    static long long written = 0;  // to the file the mode names
    static bool failed = false;
    char arg[ARG_SIZE];
    bool fails = mode_is("writev-fails", arg);
    if ((fails || mode_is("writev-zero", arg)) && count > 0 && count <= IOV_MAX) {
        long long limit = split_arg(arg);
        if (fd_named(fd, arg)) {
            if (written >= limit) {
                if (!fails) {
                    return 0;
                }
                if (!failed) {
                    failed = true;
                    errno = EIO;
                    return -1;
                }
                limit = LLONG_MAX;
            }
            // At most the bytes that reach the limit.
            iovec cut[IOV_MAX];
            int parts = 0;
            long long room = limit - written;
            for (int i = 0; i < count && room > 0; ++i) {
                cut[parts] = vec[i];
                if (static_cast<long long>(cut[parts].iov_len) > room) {
                    cut[parts].iov_len = static_cast<std::size_t>(room);
                }
                room -= static_cast<long long>(cut[parts].iov_len);
                ++parts;
            }
            ssize_t r = interrupted_once<ssize_t>("writev", &interrupted, fd, static_cast<const iovec*>(cut), parts);
            if (r > 0) {
                written += r;
            }
            return r;
        }
    }
    return interrupted_once<ssize_t>("writev", &interrupted, fd, vec, count);
}

extern "C" int ftruncate(int fd, off_t length) {
    static bool interrupted = false;
    static long long calls = 0;
    if (call_fails("ftruncate-fails", fd, &calls, EDQUOT)) {
        return -1;
    }
    return interrupted_once<int>("ftruncate", &interrupted, fd, length);
}

extern "C" int ftruncate64(int fd, off64_t length) {
    static bool interrupted = false;
    static long long calls = 0;
    if (call_fails("ftruncate-fails", fd, &calls, EDQUOT)) {
        return -1;
    }
    return interrupted_once<int>("ftruncate64", &interrupted, fd, length);
}

extern "C" int fsync(int fd) {
    static bool interrupted = false;
    static long long calls = 0;
    if (call_fails("fsync-fails", fd, &calls, EIO)) {
        return -1;
    }
    return interrupted_once<int>("fsync", &interrupted, fd);
}

extern "C" int fstat(int fd, struct stat* st) {
    static long long calls = 0;
    if (call_fails("fstat-fails", fd, &calls, EIO)) {
        return -1;
    }
    return real<int (*)(int, struct stat*)>("fstat")(fd, st);
}

extern "C" int fstat64(int fd, struct stat64* st) {
    static long long calls = 0;
    if (call_fails("fstat-fails", fd, &calls, EIO)) {
        return -1;
    }
    return real<int (*)(int, struct stat64*)>("fstat64")(fd, st);
}

extern "C" off_t lseek(int fd, off_t offset, int whence) {
    static long long calls = 0;
    if (call_fails("lseek-fails", fd, &calls, EIO)) {
        return -1;
    }
    return real<off_t (*)(int, off_t, int)>("lseek")(fd, offset, whence);
}

extern "C" off64_t lseek64(int fd, off64_t offset, int whence) {
    static long long calls = 0;
    if (call_fails("lseek-fails", fd, &calls, EIO)) {
        return -1;
    }
    return real<off64_t (*)(int, off64_t, int)>("lseek64")(fd, offset, whence);
}

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == LOOP_GET_STATUS64 && mode_is("loop-query-fails")) {
        errno = ENOTTY;
        return -1;
    }
    return real<int (*)(int, unsigned long, void*)>("ioctl")(fd, request, arg);
}

extern "C" int fstatfs(int fd, struct statfs* fs) {
    if (mode_is("fstatfs-fails")) {
        errno = ENOSYS;
        return -1;
    }
    return real<int (*)(int, struct statfs*)>("fstatfs")(fd, fs);
}

extern "C" int fstatfs64(int fd, struct statfs64* fs) {
    if (mode_is("fstatfs-fails")) {
        errno = ENOSYS;
        return -1;
    }
    return real<int (*)(int, struct statfs64*)>("fstatfs64")(fd, fs);
}

// The entry readdir gives lies in the stream's own buffer, which the caller
// only reads: its type is cleared there.
extern "C" struct dirent* readdir(DIR* dir) {
    struct dirent* d = real<struct dirent* (*)(DIR*)>("readdir")(dir);
    if (d != nullptr && mode_is("no-dtype")) {
        d->d_type = DT_UNKNOWN;
    }
    return d;
}

extern "C" struct dirent64* readdir64(DIR* dir) {
    struct dirent64* d = real<struct dirent64* (*)(DIR*)>("readdir64")(dir);
    if (d != nullptr && mode_is("no-dtype")) {
        d->d_type = DT_UNKNOWN;
    }
    return d;
}

extern "C" int close(int fd) {
    char name[ARG_SIZE];
    bool fails = mode_is("close-fails", name) && fd_named(fd, name);
    int r = real<int (*)(int)>("close")(fd);
    if (fails && r == 0) {
        errno = EIO;
        return -1;
    }
    return r;
}

extern "C" ssize_t readlink(const char* path, char* buffer, size_t size) {
    char place[ARG_SIZE];
    if (partition_entry(path, true, place, sizeof place)) {
        // As readlink does: no terminating zero.
        std::size_t n = 0;
        for (; place[n] != '\0' && n < size; ++n) {
            buffer[n] = place[n];
        }
        return static_cast<ssize_t>(n);
    }
    return real<ssize_t (*)(const char*, char*, size_t)>("readlink")(path, buffer, size);
}

extern "C" int getrlimit(__rlimit_resource_t resource, struct rlimit* limit) {
    int r = real<int (*)(__rlimit_resource_t, struct rlimit*)>("getrlimit")(resource, limit);
    if (r == 0 && resource == RLIMIT_NOFILE && mode_is("nofile-unlimited")) {
        limit->rlim_max = RLIM_INFINITY;
    }
    return r;
}

extern "C" int getrlimit64(__rlimit_resource_t resource, struct rlimit64* limit) {
    int r = real<int (*)(__rlimit_resource_t, struct rlimit64*)>("getrlimit64")(resource, limit);
    if (r == 0 && resource == RLIMIT_NOFILE && mode_is("nofile-unlimited")) {
        limit->rlim_max = RLIM64_INFINITY;
    }
    return r;
}
