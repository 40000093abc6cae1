// What holds a file's data, and whether this process reads a pipe or FIFO: the
// questions the output's guards ask on POSIX systems.
//
// Two open files hold the same data when they are:
// - one file, by name, hard link or symbolic link (one device and inode);
// - two nodes of one block device (one device number);
// - on Linux, a loop device and the file under it, two loop devices over one
//   file, and so on down a stack of loop devices (each file and block device
//   below a loop device holds its data too); the guards refuse a file whose
//   stack is deeper than the holders kept, the cautious way;
// - on Linux, a regular file on an overlay or FUSE file system and a regular
//   file with its inode number and size (an overlay's upper or lower file and
//   its merged view, a file and its bindfs mirror).
// Not followed: a character device (a terminal, /dev/null), which holds no
// data; a file copied up in an overlay, compared with its upper path; FUSE
// mirrors that give files inode numbers of their own; a network file system
// mounted twice; copy-on-write clones; files under a device-mapper or RAID
// device.
#pragma once

#include <sys/stat.h>

// The deepest stack of loop devices that is followed whole: a file with more
// loop devices stacked on it (the manual page: "more than seven") has a cut
// identity, and the guards refuse it the cautious way.
constexpr int LOOP_STACK_FOLLOWED = 7;
// The most holders kept of one file: a stack of LOOP_STACK_FOLLOWED loop
// devices holds each device (the top one once, by its number; each below, by
// its number and by its node) and the file under each, its backing file.
constexpr int FILE_ID_HOLDERS = 1 + 2 * LOOP_STACK_FOLLOWED;

struct FileHolder {
    bool block;
    dev_t dev;  // a block device's own number, or the device a file is on
    ino_t ino;  // a file's inode
};

struct FileId {
    struct stat st;
    bool mirrored;  // on an overlay or FUSE file system
    bool cut;       // more holders than are kept: the stack below is not known whole
    int count;
    FileHolder holders[FILE_ID_HOLDERS];
};

// Identifies a file by its status alone (a path not opened yet).
void identify_status(const struct stat& st, FileId* id);

// Identifies an open file, down a stack of loop devices. Returns false when
// its status cannot be had.
bool identify(int fd, FileId* id);

// Whether the two files hold the same data, as listed above, as far as their
// holders are known (a cut identity's are not all known).
bool same_data_file(const FileId& a, const FileId& b);

// Whether a descriptor of this process, other than except_fd, is open for
// reading on the pipe or FIFO fifo: standard input, or any other it was
// started with (an O_PATH descriptor cannot read). Without /proc every
// descriptor number up to the hard limit on open files is tried.
bool process_reads_fifo(const struct stat& fifo, int except_fd);
