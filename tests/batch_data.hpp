// What a batch of the record scan writes: its parts' data, in order.
#pragma once

#include <cstddef>
#include <string>

#include "platform_part.hpp"

// Appends the data of the batch's parts to got; returns how many bytes that is.
inline std::size_t append_batch(std::string& got, const PlatformPart* parts, int count) {
    std::size_t data = 0;
    for (int i = 0; i < count; ++i) {
        got.append(reinterpret_cast<const char*>(parts[i].data), parts[i].length);
        data += parts[i].length;
    }
    return data;
}
