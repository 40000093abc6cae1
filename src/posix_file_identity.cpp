// What holds a file's data, and whether this process reads a pipe or FIFO,
// on POSIX systems.
#include "posix_file_identity.hpp"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
void add_holder(FileId* id, bool block, bool part, dev_t dev, ino_t ino) {
    if (id->count < FILE_ID_HOLDERS) {
        id->holders[id->count++] = FileHolder{block, part, dev, ino};
    } else {
        id->cut = true;
    }
}

#ifdef __linux__
// The kernel's name of a block device, and that of the disk it is a
// partition of (empty for a whole disk), from the device's place in /sys.
// Returns false when the system does not list the device.
bool block_names(dev_t device, char* self, char* disk, std::size_t size) {
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return false;
    }
    target[n] = '\0';
    // .../block/DISK for a whole disk, .../block/DISK/PARTITION for a partition.
    char* last = std::strrchr(target, '/');
    if (last == nullptr) {
        return false;
    }
    *last = '\0';
    char* parent = std::strrchr(target, '/');
    parent = parent != nullptr ? parent + 1 : target;
    const char* whole = std::strcmp(parent, "block") == 0 ? "" : parent;
    if (std::strlen(last + 1) >= size || std::strlen(whole) >= size) {
        return false;
    }
    std::strcpy(self, last + 1);
    std::strcpy(disk, whole);
    return true;
}

bool is_loop_name(const char* name) {
    return std::strncmp(name, "loop", 4) == 0;
}

// Opens the block device of that kernel name, when it is the device number
// given (0: any). Returns the descriptor or -1.
int open_block(const char* name, dev_t device, dev_t* found) {
    char path[80];
    std::snprintf(path, sizeof path, "/dev/%s", name);
    int fd = open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || (device != 0 && st.st_rdev != device)) {
        close(fd);
        return -1;
    }
    *found = st.st_rdev;
    return fd;
}

// The status of the file a loop device holds, found by the name the system
// gives it, when that name still leads to the file the device holds.
bool backing_file(dev_t loop, const loop_info64& info, struct stat* st) {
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
    return stat(path, st) == 0 && st->st_dev == static_cast<dev_t>(info.lo_device) &&
           st->st_ino == static_cast<ino_t>(info.lo_inode);
}

// Adds what lies below the block device: the whole loop device of a
// partition, then, for a loop device, the file it holds (as the device itself
// tells it) and the block device below that file, down the stack. fd is a
// descriptor of the device, or -1; part tells whether what is below holds
// only a part of the file's data. Nothing is added below a device that is
// neither a loop device nor a partition of one.
void add_below(FileId* id, dev_t device, int fd, bool part) {
    int own_fd = -1;
    for (int level = 0;; ++level) {
        char self[64];
        char disk[64];
        // Without its names (no /sys), a device already open is still asked.
        bool named = block_names(device, self, disk, sizeof self);
        if (!named && fd < 0) {
            break;
        }
        if (named && disk[0] != '\0') {
            // A partition: only a part of its disk, which is followed when it
            // is a loop device.
            if (!is_loop_name(disk)) {
                break;
            }
            if (own_fd >= 0) {
                close(own_fd);
            }
            own_fd = open_block(disk, 0, &device);
            fd = own_fd;
            if (fd < 0) {
                break;
            }
            part = true;
            add_holder(id, true, part, device, 0);
        } else if (fd < 0) {
            if (!is_loop_name(self)) {
                break;
            }
            own_fd = open_block(self, device, &device);
            fd = own_fd;
            if (fd < 0) {
                break;
            }
        }
        loop_info64 loop;
        if (ioctl(fd, LOOP_GET_STATUS64, &loop) != 0) {
            break;
        }
        if (level == LOOP_LEVELS) {
            id->cut = true;
            break;
        }
        // The file under the loop device as it holds it, even once renamed
        // or removed; by its name, whether it is a block device.
        add_holder(id, false, part, static_cast<dev_t>(loop.lo_device), static_cast<ino_t>(loop.lo_inode));
        struct stat below;
        bool found = backing_file(device, loop, &below);
        if (own_fd >= 0) {
            close(own_fd);
            own_fd = -1;
        }
        fd = -1;
        if (found && S_ISBLK(below.st_mode)) {
            device = below.st_rdev;
        } else if (found && S_ISREG(below.st_mode) && major(below.st_dev) != 0) {
            // A file holds a part of the device its file system lies on.
            device = below.st_dev;
            part = true;
        } else {
            break;
        }
        add_holder(id, true, part, device, 0);
    }
    if (own_fd >= 0) {
        close(own_fd);
    }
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
constexpr int SCAN_BATCH = 1024;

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
        add_holder(id, true, false, st.st_rdev, 0);
    } else if (!S_ISCHR(st.st_mode)) {
        add_holder(id, false, false, st.st_dev, st.st_ino);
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
    if (S_ISBLK(st.st_mode)) {
        add_below(id, st.st_rdev, fd, false);
    } else if (S_ISREG(st.st_mode) && major(st.st_dev) != 0) {
        // A file system without a block device of its own (tmpfs, overlay,
        // FUSE, btrfs) gives its files a device number of major 0.
        add_holder(id, true, true, st.st_dev, 0);
        add_below(id, st.st_dev, -1, true);
    }
#endif
    return true;
}

namespace {

// Whether a mirrored regular file has the inode number and size of the
// other's own file, or the inode number of a regular file below it.
bool mirrors(const FileId& mirrored, const FileId& other) {
    if (!mirrored.mirrored || !S_ISREG(mirrored.st.st_mode)) {
        return false;
    }
    if (S_ISREG(other.st.st_mode) && mirrored.st.st_ino == other.st.st_ino && mirrored.st.st_size == other.st.st_size) {
        return true;
    }
    for (int i = 1; i < other.count; ++i) {
        if (!other.holders[i].block && other.holders[i].ino == mirrored.st.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool same_data_file(const FileId& a, const FileId& b) {
    if (mirrors(a, b) || mirrors(b, a)) {
        return true;
    }
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j) {
            const FileHolder& x = a.holders[i];
            const FileHolder& y = b.holders[j];
            if (x.block == y.block && x.dev == y.dev && (x.block || x.ino == y.ino) && !(x.part && y.part)) {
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
    pollfd polled[SCAN_BATCH];
    for (int first = 0; first < bound; first += SCAN_BATCH) {
        int count = bound - first < SCAN_BATCH ? bound - first : SCAN_BATCH;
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
