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

namespace {

// The clashes among inputs (key, input) whose keys' hashes meet: those of
// equal keys, each group in the order of the inputs.
void equal_keys(std::vector<std::pair<std::string, std::size_t>>& keys, std::vector<Clash>& found) {
    std::sort(keys.begin(), keys.end());
    for (std::size_t g = 0; g < keys.size();) {
        std::size_t stop = g + 1;
        while (stop < keys.size() && keys[stop].first == keys[g].first) {
            ++stop;
        }
        for (std::size_t m = g; stop - g > 1 && m < stop; ++m) {
            found.push_back(Clash{keys[m].second, keys[m == g ? g + 1 : g].second});
        }
        g = stop;
    }
}

}  // namespace

std::vector<Clash> key_clashes(std::size_t count, const std::function<std::string(std::size_t)>& key) {
    std::vector<std::pair<std::size_t, std::size_t>> hashes;  // hash, input
    hashes.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        hashes.emplace_back(std::hash<std::string>{}(key(k)), k);
    }
    std::sort(hashes.begin(), hashes.end());
    std::vector<Clash> found;
    for (std::size_t k = 0; k < hashes.size();) {
        std::size_t end = k + 1;
        while (end < hashes.size() && hashes[end].first == hashes[k].first) {
            ++end;
        }
        if (end - k > 1) {
            std::vector<std::pair<std::string, std::size_t>> keys;
            for (std::size_t m = k; m < end; ++m) {
                keys.emplace_back(key(hashes[m].second), hashes[m].second);
            }
            equal_keys(keys, found);
        }
        k = end;
    }
    return found;
}

std::vector<std::size_t> clashes(const std::vector<std::string>& inputs, bool fold) {
    std::vector<std::size_t> partner(inputs.size(), NO_CLASH);
    for (const Clash& c :
         key_clashes(inputs.size(), [&](std::size_t k) { return fold_name(output_stem(inputs[k]), fold); })) {
        partner[c.input] = c.partner;
    }
    return partner;
}

const char* folder_name_problem(const std::string& user) {
    return user.empty() ? "an empty name is no folder" : nullptr;
}

namespace {

// Whether text starts with upper, ASCII letters in any case.
bool same_letters(const std::string& text, const char* upper) {
    for (std::size_t k = 0; upper[k] != '\0'; ++k) {
        char c = k < text.size() ? text[k] : '\0';
        if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != upper[k]) {
            return false;
        }
    }
    return true;
}

// The device of a name's part before its first dot, blanks cut off.
std::string device_of(const std::string& base) {
    static const char* const PLAIN[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (const char* device : PLAIN) {
        if (base.size() == std::strlen(device) && same_letters(base, device)) {
            return device;
        }
    }
    if (base.size() < 4 || !(same_letters(base, "COM") || same_letters(base, "LPT"))) {
        return "";
    }
    std::string number = base.substr(3);
    bool digit = number.size() == 1 && number[0] >= '1' && number[0] <= '9';
    bool superscript = number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
    if (!digit && !superscript) {
        return "";
    }
    return std::string(same_letters(base, "COM") ? "COM" : "LPT") + number;
}

}  // namespace

std::string reserved_device(const std::string& name) {
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ') {
        base.pop_back();
    }
    return device_of(base);
}

std::string literal_problem(const std::string& name) {
    std::string device = reserved_device(name);
    if (!device.empty()) {
        return "a name Windows reserves: " + device;
    }
    if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        return "a name ending in a dot or a blank: " + name;
    }
    return "";
}

std::string path_literal_problem(const std::string& rel) {
    std::size_t at = 0;
    for (;;) {
        std::size_t end = rel.find_first_of("\\/", at);
        std::string problem = literal_problem(rel.substr(at, end == std::string::npos ? end : end - at));
        if (!problem.empty() || end == std::string::npos) {
            return problem;
        }
        at = end + 1;
    }
}

std::string trimmed_base(const std::string& base) {
    std::size_t start = base.find_last_of("\\/:");
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = base.size();
    while (end > start && (base[end - 1] == '.' || base[end - 1] == ' ')) {
        --end;
    }
    bool dots_alone = base.find_first_not_of('.', start) == std::string::npos;
    return end == start || dots_alone ? base : base.substr(0, end);
}

bool literal_form(const std::string& native) {
    return native.compare(0, 4, "\\\\?\\") == 0;
}

}  // namespace kb
