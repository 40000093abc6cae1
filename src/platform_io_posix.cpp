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

namespace {

// Parts gathered in one request at most: as many as a batch of the copy stage
// holds, within the system's limit (at least 16 wherever POSIX holds).
#ifdef IOV_MAX
constexpr int WRITE_PARTS = IOV_MAX < 256 ? IOV_MAX : 256;
#else
constexpr int WRITE_PARTS = 16;
#endif

}  // namespace

int platform_write_parts(int fd, const PlatformPart* parts, int count) {
    // Fewer parts taken is a short write, which the caller finishes.
    iovec vec[WRITE_PARTS];
    if (count > WRITE_PARTS) {
        count = WRITE_PARTS;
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
    // flushed: closing them reports what a file system defers.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
        return true;
    }
    return retry_interrupted([&] { return fsync(fd); }) == 0;
}
