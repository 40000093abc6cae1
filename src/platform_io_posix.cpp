// Descriptor I/O on POSIX systems.
#include <cerrno>
#include <climits>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform.hpp"

int platform_read(int fd, unsigned char* buffer, int n) {
    for (;;) {
        ssize_t r = read(fd, buffer, static_cast<std::size_t>(n));
        if (r >= 0) {
            return static_cast<int>(r);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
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
    for (;;) {
        ssize_t r = writev(fd, vec, count);
        if (r >= 0) {
            return static_cast<int>(r);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool platform_shorten(int fd, long long length) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size <= length) {
        return true;
    }
    for (;;) {
        if (ftruncate(fd, static_cast<off_t>(length)) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}
