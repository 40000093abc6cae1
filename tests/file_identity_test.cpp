// The same-file guard's questions leave no descriptor open, however often they
// are asked: the walk down a stack of loop devices (which opens the lower
// device itself and reads its file's name in /sys), and the look through this
// process's descriptors for a FIFO's reader.
#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "posix_file_identity.hpp"

namespace {

constexpr int ASKED = 100;

int open_descriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(dir);
    return count - 1;  // the folder's own
}

// A loop device over the open file backing, which the system detaches once
// its last descriptor is closed (whichever way this test ends). Returns that
// descriptor, or -1 with the reason in why.
int attach_loop(int backing, std::string& why) {
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        why = std::string("/dev/loop-control: ") + std::strerror(errno);
        return -1;
    }
    int fd = -1;
    // A free device may be taken by another process before it is attached:
    // another is asked for then.
    for (int tries = 0; fd < 0 && tries < 20; ++tries) {
        int index = ioctl(control, LOOP_CTL_GET_FREE);
        if (index < 0) {
            why = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
            break;
        }
        std::string path = "/dev/loop" + std::to_string(index);
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            why = path + ": " + std::strerror(errno);
            break;
        }
        if (ioctl(fd, LOOP_SET_FD, backing) != 0) {
            int error = errno;
            close(fd);
            fd = -1;
            why = path + ": LOOP_SET_FD: " + std::strerror(error);
            if (error != EBUSY) {
                break;
            }
            continue;
        }
        loop_info64 info{};
        info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(fd, LOOP_SET_STATUS64, &info) != 0) {
            why = path + ": LOOP_SET_STATUS64: " + std::strerror(errno);
            ioctl(fd, LOOP_CLR_FD, 0);
            close(fd);
            fd = -1;
            break;
        }
    }
    close(control);
    return fd;
}

TEST(FileIdentity, WalkDownALoopStackLeavesNoDescriptorOpen) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "loop devices need root";
    }
    char name[] = "/tmp/korvandel-identity-XXXXXX";
    int image = mkstemp(name);
    ASSERT_GE(image, 0);
    ASSERT_EQ(ftruncate(image, 1 << 20), 0);
    std::string why;
    // lower over the image, upper over lower.
    int lower = attach_loop(image, why);
    int upper = lower >= 0 ? attach_loop(lower, why) : -1;
    struct stat image_st;
    ASSERT_EQ(fstat(image, &image_st), 0);
    FileId id{};
    int before = open_descriptors();
    bool identified = upper >= 0;
    for (int i = 0; identified && i < ASKED; ++i) {
        identified = identify(upper, &id);
    }
    int after = open_descriptors();
    if (upper >= 0) {
        close(upper);
    }
    if (lower >= 0) {
        close(lower);
    }
    close(image);
    unlink(name);
    if (upper < 0) {
        GTEST_SKIP() << "no loop device here: " << why;
    }
    ASSERT_TRUE(identified);
    EXPECT_EQ(after, before) << "descriptors left open by " << ASKED << " walks";
    // The walk reached the image, two loop devices down.
    bool reached = false;
    for (int i = 0; i < id.count; ++i) {
        reached = reached || (!id.holders[i].block && id.holders[i].dev == image_st.st_dev &&
                              id.holders[i].ino == image_st.st_ino);
    }
    EXPECT_TRUE(reached);
}

TEST(FileIdentity, LookForAFifosReaderLeavesNoDescriptorOpen) {
    char folder[] = "/tmp/korvandel-identity-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string fifo = std::string(folder) + "/f";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    int before = open_descriptors();
    bool reads = true;
    for (int i = 0; reads && i < ASKED; ++i) {
        reads = process_reads_fifo(st, -1);
    }
    int after = open_descriptors();
    close(fd);
    unlink(fifo.c_str());
    rmdir(folder);
    EXPECT_TRUE(reads);
    EXPECT_EQ(after, before) << "descriptors left open by " << ASKED << " looks";
}

}  // namespace
