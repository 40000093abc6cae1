#include "names.hpp"

#include <algorithm>
#include <cstring>

namespace kb {

bool has_rec_suffix(const char* name, std::size_t length) {
    if (length < 4) {
        return false;
    }
    const char* suffix = name + length - 4;
    return suffix[0] == '.' && (suffix[1] | 0x20) == 'r' && (suffix[2] | 0x20) == 'e' && (suffix[3] | 0x20) == 'c';
}

bool has_rec_suffix(const std::string& name) {
    return has_rec_suffix(name.c_str(), name.size());
}

bool is_input(EntryKind kind, const std::string& name) {
    return (kind == ENTRY_FILE || kind == ENTRY_OTHER) && has_rec_suffix(name);
}

std::string output_stem(const std::string& input) {
    return input.substr(0, input.size() - 4);
}

std::string fold_name(const std::string& name, bool fold) {
    std::string key = name;
    if (fold) {
        upper_case(key);
    }
    return key;
}

std::vector<std::size_t> clashes(const std::vector<std::string>& inputs, bool fold) {
    struct Key {
        std::string key;
        std::size_t input;
    };
    std::vector<Key> keys;
    keys.reserve(inputs.size());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        keys.push_back(Key{fold_name(output_stem(inputs[k]), fold), k});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.key < b.key; });
    std::vector<std::size_t> partner(inputs.size(), NO_CLASH);
    for (std::size_t k = 0; k < keys.size();) {
        std::size_t end = k + 1;
        while (end < keys.size() && keys[end].key == keys[k].key) {
            ++end;
        }
        for (std::size_t m = k; end - k > 1 && m < end; ++m) {
            partner[keys[m].input] = keys[m == k ? k + 1 : k].input;
        }
        k = end;
    }
    return partner;
}

const char* folder_name_problem(const std::string& user) {
    return user.empty() ? "an empty name is no folder" : nullptr;
}

}  // namespace kb
