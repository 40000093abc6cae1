// Descriptor I/O on POSIX systems.
#include <climits>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.hpp"
#include "posix_retry.hpp"

int platform_read(int fd, unsigned char* buffer, int n) {
    return static_cast<int>(retry_interrupted([&] { return read(fd, buffer, static_cast<std::size_t>(n)); }));
}

#ifdef IOV_MAX
static_assert(PLATFORM_WRITE_PARTS <= IOV_MAX, "one request gathers no more parts than the system takes");
#else
static_assert(PLATFORM_WRITE_PARTS <= 16, "one request gathers no more parts than POSIX promises");
#endif

int platform_write_parts(int fd, const PlatformPart* parts, int count) {
    // Fewer parts taken is a short write, which the caller finishes.
    iovec vec[PLATFORM_WRITE_PARTS];
    if (count > PLATFORM_WRITE_PARTS) {
        count = PLATFORM_WRITE_PARTS;
    }
    for (int i = 0; i < count; ++i) {
        vec[i].iov_base = const_cast<unsigned char*>(parts[i].data);
        vec[i].iov_len = parts[i].length;
    }
    return static_cast<int>(retry_interrupted([&] { return writev(fd, vec, count); }));
}

int platform_cut_back(int fd, long long length) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return PLATFORM_CUT_FAILED;
    }
    if (!S_ISREG(st.st_mode)) {
        return PLATFORM_CUT_NOT_FILE;
    }
    off_t at = static_cast<off_t>(length);
    if (st.st_size > at && retry_interrupted([&] { return ftruncate(fd, at); }) != 0) {
        return PLATFORM_CUT_FAILED;
    }
    if (lseek(fd, at, SEEK_SET) != at) {
        return PLATFORM_CUT_FAILED;
    }
    return PLATFORM_CUT_FILE;
}

bool platform_flush(int fd) {
    // What a block device was given may still sit in the system's cache, where
    // a later failure to write it out would go unseen. Regular files are not
    // flushed: closing them reports what a file system defers. An output whose
    // status cannot be had may be a block device: that is a failure too.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISBLK(st.st_mode)) {
        return true;
    }
    return retry_interrupted([&] { return fsync(fd); }) == 0;
}
