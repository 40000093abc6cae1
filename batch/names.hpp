// The name rules of the batch: which folder entries are inputs, the output
// each one gives, and which inputs of a folder would write one output.
#ifndef KORVANDEL_BATCH_NAMES_HPP
#define KORVANDEL_BATCH_NAMES_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Two inputs that would write one output: input clashes with partner.
struct Clash {
    std::size_t input;
    std::size_t partner;
};

// The clashes among count inputs whose output keys key(k) gives (the first
// of a group with the second, the others with the first). A key is made
// twice for the few inputs whose keys' hashes meet, and none is kept, so that
// a million inputs take only two words each.
std::vector<Clash> key_clashes(std::size_t count, const std::function<std::string(std::size_t)>& key);

// Why a folder name the user gave is none, or nullptr.
const char* folder_name_problem(const std::string& user);

// The Windows device a name stands for, in upper case ("NUL", "COM\xC2\xB9"),
// or "": CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, COM and LPT with a
// superscript 1, 2 or 3, CONIN$ and CONOUT$, in any case, with blanks after
// them and any extension ("nul.txt.rec", "Aux .rec"). Names are UTF-8.
std::string reserved_device(const std::string& name);

// Why Windows would not take a name as it is written (a device, or a name
// ending in a dot or a blank, which it drops), as a reason; "" for none.
std::string literal_problem(const std::string& name);
// The first such reason among the names of a relative path (separated by a
// backslash or /), or "": such a path is given to korvandel in its \\?\ form, which
// Windows takes literally.
std::string path_literal_problem(const std::string& rel);
// A folder as the user wrote it, without the dots and blanks that end its
// last part ("T\\wd ", "ws.."), which Windows drops there but not from a
// part further in: the base korvandel is given names the folder the batch
// walks or writes. A last part of dots alone ("..") is kept.
std::string trimmed_base(const std::string& base);
// Whether a native path is in the \\?\ form, below which every name is
// taken literally.
bool literal_form(const std::string& native);

}  // namespace kb

#endif
