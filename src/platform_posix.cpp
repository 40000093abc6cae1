// Files and process set-up on POSIX systems.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#endif

#include "platform.hpp"
#include "posix_retry.hpp"

namespace {

int open_retrying(const char* path, int flags, mode_t mode) {
    return retry_interrupted([&] { return open(path, flags, mode); });
}

// What holds a file's data, as the guards compare files: a block device by
// its device number, any other file by its device and inode; below a loop
// device, the file it stands for, and below that, when it is a block device
// too, what holds its data, down a stack of loop devices. A character device
// (a terminal, /dev/null) holds no data. A file on an overlay or FUSE file
// system may be another file seen through it, on a device of its own but with
// that file's inode number: such a file is also marked as mirrored.
constexpr int MAX_HOLDERS = 16;

struct Holder {
    bool block;
    dev_t dev;  // a block device's own number, or the device a file is on
    ino_t ino;  // a file's inode
};

struct FileId {
    struct stat st;
    bool mirrored;  // on an overlay or FUSE file system
    int count;
    Holder holders[MAX_HOLDERS];
};

void add_holder(FileId* id, bool block, dev_t dev, ino_t ino) {
    if (id->count < MAX_HOLDERS) {
        id->holders[id->count++] = Holder{block, dev, ino};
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

// Identifies a file by its status alone.
void identify_status(const struct stat& st, FileId* id) {
    id->st = st;
    id->mirrored = false;
    id->count = 0;
    if (S_ISBLK(st.st_mode)) {
        add_holder(id, true, st.st_rdev, 0);
    } else if (!S_ISCHR(st.st_mode)) {
        add_holder(id, false, st.st_dev, st.st_ino);
    }
}

// Identifies an open file, down a stack of loop devices. Returns false when
// its status cannot be had.
bool identify(int fd, FileId* id) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    identify_status(st, id);
#ifdef __linux__
    id->mirrored = on_mirror(fd);
    loop_info64 loop;
    if (S_ISBLK(st.st_mode) && ioctl(fd, LOOP_GET_STATUS64, &loop) == 0) {
        // The file under the loop device as it holds it, even once renamed or
        // removed; then, by name, each block device below and its own file.
        add_holder(id, false, static_cast<dev_t>(loop.lo_device), static_cast<ino_t>(loop.lo_inode));
        dev_t device = st.st_rdev;
        struct stat below;
        while (id->count < MAX_HOLDERS && backing_file(device, &below)) {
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

// Whether two files share what holds their data: the same file by name, hard
// link or symbolic link, two nodes of one block device, a loop device and
// the file under it, two loop devices over one file, and so on down stacks of
// loop devices; never a character device. A regular file on an overlay or
// FUSE file system and a regular file with its inode number and size are
// taken for one file too: the upper or lower file of an overlay and its merged
// view, a file and its mirror.
bool same_data_file(const FileId& a, const FileId& b) {
    if ((a.mirrored || b.mirrored) && S_ISREG(a.st.st_mode) && S_ISREG(b.st.st_mode) && a.st.st_ino == b.st.st_ino &&
        a.st.st_size == b.st.st_size) {
        return true;
    }
    for (int i = 0; i < a.count; ++i) {
        for (int j = 0; j < b.count; ++j) {
            const Holder& x = a.holders[i];
            const Holder& y = b.holders[j];
            if (x.block == y.block && x.dev == y.dev && (x.block || x.ino == y.ino)) {
                return true;
            }
        }
    }
    return false;
}

// What the output must not be: the input, which it would destroy; and the
// file or pipe standard output goes to, where it would mix with the console
// text.
struct Guarded {
    FileId input;
    bool has_console;
    FileId console;
};

bool clashes(const FileId& out, const Guarded& g) {
    return same_data_file(out, g.input) || (g.has_console && same_data_file(out, g.console));
}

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

// Whether a descriptor of this process, other than except_fd, is open for
// reading on the pipe or FIFO: standard input, or any other it was started
// with. Its writes into that pipe could then wait for ever once it is full.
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

}  // namespace

bool platform_start() {
    bool ready = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            // The lowest free descriptor is this one, as the lower ones are open.
            int null_fd = open_retrying("/dev/null", O_RDWR, 0);
            if (null_fd < 0) {
                ready = false;
            } else if (null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
    // A write to a pipe whose reader has gone, or past the file-size limit, is
    // reported as a failed write, instead of ending the process without a
    // result line.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    return ready;
}

int platform_open_input(const char* path) {
    int fd = open_retrying(path, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

int platform_open_output(const char* path, int input_fd) {
    Guarded g;
    if (!identify(input_fd, &g.input)) {
        return -1;
    }
    g.has_console = identify(STDOUT_FILENO, &g.console);

    // A FIFO is opened for writing only: a read end of our own would keep a
    // write from ever failing once the reader has gone, so one that the
    // process was started with is refused too. It is checked before the open,
    // which waits for a reader.
    struct stat path_st;
    bool fifo = stat(path, &path_st) == 0 && S_ISFIFO(path_st.st_mode);
    if (fifo) {
        FileId path_id;
        identify_status(path_st, &path_id);
        if (clashes(path_id, g) || process_reads_fifo(path_st, -1)) {
            return -1;
        }
    }
    // Not truncated on open: the output may turn out to be the input itself.
    int flags = fifo ? O_WRONLY : O_RDWR | O_CREAT;
    int fd = open_retrying(path, flags | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return -1;
    }
    // A FIFO put in the file's place after the check above is refused too;
    // so is a pipe (a name under /dev/fd or /proc) that the process reads.
    FileId out;
    bool refused = !identify(fd, &out) || clashes(out, g) || (!fifo && S_ISFIFO(out.st.st_mode)) ||
                   (S_ISFIFO(out.st.st_mode) && process_reads_fifo(out.st, fd));
    if (refused || platform_cut_back(fd, 0) == PLATFORM_CUT_FAILED) {
        close(fd);
        return -1;
    }
    return fd;
}

const char* platform_console_path(const char* path, char* /*buffer*/, int /*size*/) {
    return path;
}

bool platform_close(int fd) {
    return close(fd) == 0;
}
