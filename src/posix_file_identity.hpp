// What holds a file's data, and whether this process reads a pipe or FIFO: the
// questions the output's guards ask on POSIX systems.
//
// Two open files hold the same data when they are:
// - one file, by name, hard link or symbolic link (one device and inode);
// - two nodes of one block device (one device number);
// - on Linux, a loop device and the file under it, two loop devices over one
//   file, and so on down a stack of loop devices (each file and block device
//   below a loop device holds its data too); each level is asked of the loop
//   device itself, and a name only opens the block device one level down;
// - on Linux, a regular file and the block device its file system lies on,
//   and what lies below that device: the whole loop device of a partition, the
//   file under a loop device, the block device that file's own file system
//   lies on, and so on. Such a holder holds only a part of the file's data:
//   two files that share one (two files of one file system, two partitions
//   of one loop device) are not taken for one;
// - on Linux, a regular file on an overlay or FUSE file system and a regular
//   file with its inode number and size (an overlay's upper or lower file and
//   its merged view, a file and its bindfs mirror), or a file with its inode
//   number that the other holds (the file under a loop device, the image a
//   file system lies on).
// The guards refuse a file whose stack is deeper than LOOP_LEVELS loop devices,
// the cautious way.
// Not followed: a character device (a terminal, /dev/null), which holds no
// data; a file copied up in an overlay, compared with its upper path; FUSE
// mirrors that give files inode numbers of their own; file systems whose files
// do not name their block device (btrfs, overlay, FUSE, network file systems);
// a block device below a loop device whose name no longer leads to it; a
// network file system mounted twice; copy-on-write clones; files under a
// device-mapper or RAID device.
#pragma once

#include <sys/stat.h>

// The most loop devices followed below one file; a deeper stack is not known
// whole, and the guards refuse it the cautious way (the manual page's "more
// than seven loop devices").
constexpr int LOOP_LEVELS = 7;

// The most holders kept of one file: itself and the device it lies on, then
// for each loop device below it, its file, the disk it is a partition of and
// the device below.
constexpr int FILE_ID_HOLDERS = 2 + 3 * LOOP_LEVELS + 1;

struct FileHolder {
    bool block;
    bool part;  // holds only a part of the file's data (a file system, a partition)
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
