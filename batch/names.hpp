// The name rules of the batch: which folder entries are inputs, the output
// each one gives, and which inputs of a folder would write one output.
#ifndef KORVANDEL_BATCH_NAMES_HPP
#define KORVANDEL_BATCH_NAMES_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "batch_platform.hpp"

namespace kb {

// Whether the name ends in .rec, in any case (".rec" alone too: it gives
// .dat and .log, as find -iname '*.rec' takes it).
bool has_rec_suffix(const char* name, std::size_t length);
bool has_rec_suffix(const std::string& name);

// Whether a folder entry is an input: a file, or something else that is no
// folder, named *.rec (the one that is no regular file is listed, not run).
// A link to a folder that is not followed is listed whatever its name.
bool is_input(EntryKind kind, const std::string& name);

// The output path of an input without its extension: "a/x.rec" gives "a/x".
std::string output_stem(const std::string& input);

// The key two output names clash on: the name itself, or with fold the name
// in upper case, for file systems that ignore case.
std::string fold_name(const std::string& name, bool fold);

constexpr std::size_t NO_CLASH = SIZE_MAX;

// For each input name of one folder, the place of another input name that
// would write the same output (the first of a group clashes with the second,
// the others with the first), or NO_CLASH.
std::vector<std::size_t> clashes(const std::vector<std::string>& inputs, bool fold);

// Why a folder name the user gave is none, or nullptr.
const char* folder_name_problem(const std::string& user);

}  // namespace kb

#endif
