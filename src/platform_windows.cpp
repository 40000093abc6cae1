// Files and process set-up on Windows.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform.hpp"

namespace {

// Whether two open descriptors are the same file: same volume serial number
// and same file index. Descriptors that are not files (devices) never match.
bool same_file(int a, int b) {
    BY_HANDLE_FILE_INFORMATION ia;
    BY_HANDLE_FILE_INFORMATION ib;
    HANDLE ha = reinterpret_cast<HANDLE>(_get_osfhandle(a));
    HANDLE hb = reinterpret_cast<HANDLE>(_get_osfhandle(b));
    if (ha == INVALID_HANDLE_VALUE || hb == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(ha, &ia) ||
        !GetFileInformationByHandle(hb, &ib)) {
        return false;
    }
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

}  // namespace

void platform_start() {
    // The C runtime reserves descriptors 0, 1 and 2 for the standard streams
    // from the start of the process, so no open can yield them.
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
    // Not truncated on open: the output may turn out to be the input itself.
    int fd = -1;
    if (_sopen_s(&fd, path, _O_RDWR | _O_CREAT | _O_BINARY, _SH_DENYNO, _S_IREAD | _S_IWRITE) != 0) {
        return -1;
    }
    if (same_file(fd, input_fd)) {
        _close(fd);
        return -1;
    }
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (GetFileType(h) == FILE_TYPE_DISK && _chsize(fd, 0) != 0) {
        _close(fd);
        return -1;
    }
    return fd;
}

void platform_close(int fd) {
    _close(fd);
}
