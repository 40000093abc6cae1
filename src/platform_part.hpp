// One piece of a gathered write: the record scan fills these in, and the
// platform's write takes them.
#pragma once

#include <cstddef>

struct PlatformPart {
    const unsigned char* data;
    std::size_t length;
};
