// Files and process set-up on Windows.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.hpp"

namespace {

// Whether two handles are the same disk file: same volume serial number and
// same file index. Handles that are not disk files (the console, pipes, NUL)
// never match.
bool same_file(HANDLE a, HANDLE b) {
    BY_HANDLE_FILE_INFORMATION ia;
    BY_HANDLE_FILE_INFORMATION ib;
    if (a == INVALID_HANDLE_VALUE || b == INVALID_HANDLE_VALUE || a == nullptr || b == nullptr ||
        GetFileType(a) != FILE_TYPE_DISK || GetFileType(b) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(a, &ia) || !GetFileInformationByHandle(b, &ib)) {
        return false;
    }
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

}  // namespace

bool platform_start() {
    // The C runtime reserves descriptors 0, 1 and 2 for the standard streams
    // from the start of the process, so no open can yield them.
    return true;
}

int platform_open_input(const char* path) {
    // Shared for reading and writing, not for deleting or renaming. A
    // directory cannot be opened this way.
    int fd = -1;
    if (_sopen_s(&fd, path, _O_RDONLY | _O_BINARY, _SH_DENYNO, 0) != 0) {
        return -1;
    }
    return fd;
}

int platform_open_output(const char* path, int input_fd) {
    // Not truncated on open: the output may turn out to be the input itself,
    // or the file that standard output goes to.
    int fd = -1;
    if (_sopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
        return -1;
    }
    HANDLE h = handle_of(fd);
    if (same_file(h, handle_of(input_fd)) || same_file(h, GetStdHandle(STD_OUTPUT_HANDLE)) ||
        !platform_shorten(fd, 0)) {
        _close(fd);
        return -1;
    }
    return fd;
}

void platform_close(int fd) {
    _close(fd);
}
