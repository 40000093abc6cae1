// The one place where a POSIX call interrupted by a signal is made again.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <sys/types.h>

// Makes the call until it is not interrupted by a signal (EINTR) and returns
// its result: the call's own, or -1 with errno set by a failure of another kind.
template <typename Call>
auto retry_interrupted(Call call) -> decltype(call()) {
    for (;;) {
        auto r = call();
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

// open(), made again when a signal interrupts it (as a FIFO's open, which
// waits for the other end, may be).
inline int open_retrying(const char* path, int flags, mode_t mode) {
    return retry_interrupted([&] { return open(path, flags, mode); });
}
