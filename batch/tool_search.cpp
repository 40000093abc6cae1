#include "tool_search.hpp"

#include <algorithm>

#include "batch_platform.hpp"

namespace kb {

#ifdef _WIN32
constexpr bool WINDOWS_RULES = true;
#else
constexpr bool WINDOWS_RULES = false;
#endif

std::vector<std::string> split_path_list(const std::string& list, bool windows) {
    std::vector<std::string> dirs;
    const char separator = windows ? ';' : ':';
    std::size_t at = 0;
    for (;;) {
        std::size_t end = list.find(separator, at);
        std::string dir = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (windows) {
            dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
        }
        if (!dir.empty()) {
            dirs.push_back(dir);
        } else if (!windows) {
            dirs.emplace_back(".");
        }
        if (end == std::string::npos) {
            return dirs;
        }
        at = end + 1;
    }
}

std::string tool_in(const std::string& dir, bool windows) {
    if (windows && !dir.empty() && (dir.back() == '\\' || dir.back() == '/')) {
        return dir + TOOL_NAME;
    }
    return dir + (windows ? '\\' : '/') + TOOL_NAME;
}

std::vector<std::string> search_folders(bool& has_own_folder) {
    std::vector<std::string> dirs;
    std::string own;
    has_own_folder = own_folder(own);
    if (has_own_folder) {
        dirs.push_back(own);
    }
    std::string path;
    if (path_variable(path)) {
        std::vector<std::string> listed = split_path_list(path, WINDOWS_RULES);
        dirs.insert(dirs.end(), listed.begin(), listed.end());
    }
    return dirs;
}

std::string find_tool(std::string& searched) {
    bool has_own_folder = false;
    for (const std::string& dir : search_folders(has_own_folder)) {
        std::string candidate = tool_in(dir, WINDOWS_RULES);
        if (is_executable(candidate)) {
            return candidate;
        }
    }
    searched = (has_own_folder ? std::string("the folder of ") + PROGRAM_NAME + ", " : std::string()) + "the PATH";
    return "";
}

}  // namespace kb
