// What holds a file's data, and whether this process reads a pipe or FIFO,
// on POSIX systems.
#include "posix_file_identity.hpp"

#include <cassert>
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

// Adds what holds the file's data. The walk below a file keeps within the
// holders: at most three before the first loop device (the file, the device
// its file system lies on, the disk that device is a partition of), then
// three for each loop device (its file, the device below, the disk that is a
// partition of).
void add_holder(FileId* id, bool block, bool part, dev_t dev, ino_t ino) {
    assert(id->count < FILE_ID_HOLDERS);
    id->holders[id->count++] = FileHolder{block, part, dev, ino};
}

#ifdef __linux__
// Where a block device is among the loop devices, from its place in /sys
// (.../block/loopN, or .../block/loopN/loopNpM for a partition of loopN).
constexpr int NOT_LOOP = 0;
constexpr int LOOP_WHOLE = 1;
constexpr int LOOP_PARTITION = 2;

int loop_place(dev_t device, unsigned* index) {
    char link[64];
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(device), minor(device));
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    const char* at = std::strstr(target, "/block/loop");
    if (at == nullptr) {
        return NOT_LOOP;
    }
    char* end = nullptr;
    *index = static_cast<unsigned>(std::strtoul(at + std::strlen("/block/loop"), &end, 10));
    return *end == '/' ? LOOP_PARTITION : LOOP_WHOLE;
}

// Reads a short file of /sys into text (size bytes, ending in a zero, its
// first line only). Returns false when it cannot be read.
bool read_sys(const char* name, char* text, std::size_t size) {
    std::memset(text, 0, size);
    int fd = open_retrying(name, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ssize_t n = retry_interrupted([&] { return read(fd, text, size - 1); });
    close(fd);
    text[std::strcspn(text, "\n")] = '\0';
    return n > 0;
}

// The status of the file under a loop device, by the name the system gives
// it. Returns false when the name leads to no file.
bool backing_file(dev_t loop, struct stat* st) {
    char name[80];
    std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(loop), minor(loop));
    char path[PATH_MAX + 1];
    return read_sys(name, path, sizeof path) && stat(path, st) == 0;
}

// The number of the loop device that a partition of a loop device is part
// of, or 0 when it cannot be had.
dev_t whole_device(dev_t partition) {
    char name[80];
    std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/../dev", major(partition), minor(partition));
    // "MAJOR:MINOR"; nothing, and so 0:0, where it cannot be read.
    char text[32];
    read_sys(name, text, sizeof text);
    char* end = nullptr;
    unsigned long high = std::strtoul(text, &end, 10);
    unsigned long low = std::strtoul(end + (*end == ':' ? 1 : 0), nullptr, 10);
    return makedev(high, low);
}

// Opens loop device number index by the name the kernel gives it. Returns
// the descriptor or -1 (without the right to open it, as for most users).
int open_loop(unsigned index) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/loop%u", index);
    return open_retrying(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
}

// Adds what lies below the block device: the whole loop device of a
// partition, then, for a loop device, the file it holds and the block device
// below that file, down the stack. fd is a descriptor of the device, or -1;
// part tells whether what is below holds only a part of the file's data.
// Each loop device is asked for the device and inode of its file where it can
// be opened, which tells it even once the file's name is gone; the name that
// the system gives the file only tells what lies below it, when it leads to
// that file. Where the device cannot be opened, its file is found by name.
void add_below(FileId* id, dev_t device, int fd, bool part) {
    for (int level = 0;;) {
        unsigned index = 0;
        int place = loop_place(device, &index);
        if (place == LOOP_PARTITION) {
            // A part of its loop device, which is followed next (a device 0,
            // where it is not known, ends the walk there).
            device = whole_device(device);
            part = true;
            fd = -1;
            add_holder(id, true, part, device, 0);
            continue;
        }
        // Without /sys only a device already open is asked.
        int own_fd = fd < 0 && place == LOOP_WHOLE ? open_loop(index) : -1;
        loop_info64 loop;
        bool asked = (fd >= 0 || own_fd >= 0) && ioctl(fd >= 0 ? fd : own_fd, LOOP_GET_STATUS64, &loop) == 0;
        if (own_fd >= 0) {
            close(own_fd);
        }
        fd = -1;
        struct stat below;
        bool named = (asked || place == LOOP_WHOLE) && backing_file(device, &below);
        if (!asked && !named) {
            return;
        }
        if (level == LOOP_LEVELS) {
            id->cut = true;
            return;
        }
        ++level;
        dev_t held_dev = asked ? static_cast<dev_t>(loop.lo_device) : below.st_dev;
        ino_t held_ino = asked ? static_cast<ino_t>(loop.lo_inode) : below.st_ino;
        add_holder(id, false, part, held_dev, held_ino);
        if (!named || below.st_dev != held_dev || below.st_ino != held_ino) {
            // The name no longer leads to the file the device holds.
            return;
        }
        if (S_ISBLK(below.st_mode)) {
            device = below.st_rdev;
        } else if (major(below.st_dev) != 0) {
            // A regular file (the one other kind a loop device holds) holds a
            // part of the device its file system lies on.
            device = below.st_dev;
            part = true;
        } else {
            return;
        }
        add_holder(id, true, part, device, 0);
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
