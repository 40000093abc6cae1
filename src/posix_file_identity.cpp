// What holds a file's data, and whether this process reads a pipe or FIFO,
// on POSIX systems.
#include "posix_file_identity.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include "posix_retry.hpp"

namespace {

// Adds what holds the file's data; one past those kept marks the
// identity as cut.
void add_holder(FileId* id, bool block, dev_t dev, ino_t ino) {
    if (id->count < FILE_ID_HOLDERS) {
        id->holders[id->count++] = FileHolder{block, dev, ino};
    } else {
        id->cut = true;
    }
}

#ifdef __linux__
// The status of the file under a loop device, found by the name the system
// gives it. Returns false when the device is not a loop device or has none.
bool backing_file(dev_t loop, struct stat* st) {
    char name[80];
    std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(loop), minor(loop));
    int fd = open_retrying(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    char path[PATH_MAX + 1];
    ssize_t n = retry_interrupted([&] { return read(fd, path, sizeof path - 1); });
    close(fd);
    if (n <= 0) {
        return false;
    }
    path[n] = '\0';
    if (path[n - 1] == '\n') {
        path[n - 1] = '\0';
    }
    return stat(path, st) == 0;
}

// Whether an open file is on an overlay or FUSE file system.
bool on_mirror(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) {
        return false;
    }
    long type = static_cast<long>(fs.f_type);
    return type == OVERLAYFS_SUPER_MAGIC || type == FUSE_SUPER_MAGIC;
}
#endif

// A descriptor that only names a file (O_PATH) cannot read it.
#ifdef O_PATH
constexpr int NAME_ONLY = O_PATH;
#else
constexpr int NAME_ONLY = 0;
#endif

bool reads_fifo_at(int fd, const struct stat& fifo) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_dev != fifo.st_dev || st.st_ino != fifo.st_ino) {
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && (flags & NAME_ONLY) == 0 && (flags & O_ACCMODE) != O_WRONLY;
}

// Descriptors are tried this many at a time, by one poll() that tells the
// closed ones (POLLNVAL) from the open ones.
constexpr int POLLED_DESCRIPTORS = 1024;

// One more than the highest descriptor that may be open: the hard limit on
// open files, as one opened before the soft limit was lowered lies above the
// soft limit; 2^20 where there is no hard limit (Linux has one, at most its
// fs.nr_open).
int descriptor_bound() {
    constexpr rlim_t NO_LIMIT_BOUND = rlim_t{1} << 20;
    struct rlimit limit = {NO_LIMIT_BOUND, NO_LIMIT_BOUND};
    static_cast<void>(getrlimit(RLIMIT_NOFILE, &limit));
    return static_cast<int>(limit.rlim_max > static_cast<rlim_t>(INT_MAX) ? NO_LIMIT_BOUND : limit.rlim_max);
}

}  // namespace

void identify_status(const struct stat& st, FileId* id) {
    id->st = st;
    id->mirrored = false;
    id->cut = false;
    id->count = 0;
    if (S_ISBLK(st.st_mode)) {
        add_holder(id, true, st.st_rdev, 0);
    } else if (!S_ISCHR(st.st_mode)) {
        add_holder(id, false, st.st_dev, st.st_ino);
    }
}

bool identify(int fd, FileId* id) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    identify_status(st, id);
#ifdef __linux__
    id->mirrored = on_mirror(fd);
    struct statx fresh;
    if (id->mirrored && statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &fresh) == 0) {
        // A FUSE file system may answer from a cache of the file's status
        // that a write through the mirrored file has outdated: the size is
        // asked for afresh.
        id->st.st_size = static_cast<off_t>(fresh.stx_size);
    }
    loop_info64 loop;
    if (S_ISBLK(st.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        // The file under the loop device as it holds it, even once renamed or
        // removed; then, by name, each block device below and its own file.
        add_holder(id, false, static_cast<dev_t>(loop.lo_device), static_cast<ino_t>(loop.lo_inode));
        dev_t device = st.st_rdev;
        struct stat below;
        while (!id->cut && backing_file(device, &below)) {
            add_holder(id, false, below.st_dev, below.st_ino);
            if (!S_ISBLK(below.st_mode)) {
                break;
            }
            add_holder(id, true, below.st_rdev, 0);
            device = below.st_rdev;
        }
    }
#endif
    return true;
}

bool same_data_file(const FileId& a, const FileId& b) {
    if ((a.mirrored || b.mirrored) && S_ISREG(a.st.st_mode) && S_ISREG(b.st.st_mode) && a.st.st_ino == b.st.st_ino &&
        a.st.st_size == b.st.st_size) {
        return true;
    }
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j) {
            const FileHolder& x = a.holders[i];
            const FileHolder& y = b.holders[j];
            if (x.block == y.block && x.dev == y.dev && (x.block || x.ino == y.ino)) {
                return true;
            }
        }
    }
    return false;
}

bool process_reads_fifo(const struct stat& fifo, int except_fd) {
#ifdef __linux__
    DIR* dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        bool reads = false;
        while (dirent* e = readdir(dir)) {
            char* end = nullptr;
            long fd = std::strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd != dirfd(dir) && fd != except_fd &&
                reads_fifo_at(static_cast<int>(fd), fifo)) {
                reads = true;
            }
        }
        closedir(dir);
        return reads;
    }
#endif
    // Without a list of its descriptors, every number from 0 to the bound is
    // tried, the closed ones skipped a batch at a time.
    int bound = descriptor_bound();
    pollfd polled[POLLED_DESCRIPTORS];
    for (int first = 0; first < bound; first += POLLED_DESCRIPTORS) {
        int count = bound - first < POLLED_DESCRIPTORS ? bound - first : POLLED_DESCRIPTORS;
        for (int i = 0; i < count; ++i) {
            polled[i] = pollfd{first + i, 0, 0};
        }
        if (retry_interrupted([&] { return poll(polled, static_cast<nfds_t>(count), 0); }) < 0) {
            // Unknown which are open (a soft limit on open files below the
            // batch refuses it): each is tried.
            for (int i = 0; i < count; ++i) {
                polled[i].revents = 0;
            }
        }
        for (int i = 0; i < count; ++i) {
            int fd = first + i;
            if ((polled[i].revents & POLLNVAL) == 0 && fd != except_fd && reads_fifo_at(fd, fifo)) {
                return true;
            }
        }
    }
    return false;
}
