// Where the batch looks for korvandel: beside itself, then on the PATH.
#ifndef KORVANDEL_BATCH_TOOL_SEARCH_HPP
#define KORVANDEL_BATCH_TOOL_SEARCH_HPP

#include <string>
#include <vector>

namespace kb {

// The folders of a PATH value. POSIX: split at ':', an empty part is the
// current folder. Windows: split at ';', double quotes dropped, empty parts
// skipped.
std::vector<std::string> split_path_list(const std::string& list, bool windows);

// The path of TOOL_NAME in folder dir.
std::string tool_in(const std::string& dir, bool windows);

// The folders looked in, in order.
std::vector<std::string> search_folders(bool& has_own_folder);

// korvandel beside this program, then on the PATH; empty if none, with
// searched telling where it was looked for.
std::string find_tool(std::string& searched);

}  // namespace kb

#endif
