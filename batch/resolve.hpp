// The resolution of a POSIX path in full, as the system resolves it: each
// link met is replaced by where it leads, so that a ".." after a link goes
// to the parent of the link's target, not back over the link.
#ifndef KORVANDEL_BATCH_RESOLVE_HPP
#define KORVANDEL_BATCH_RESOLVE_HPP

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kb {

// What a path is, its last part not followed.
enum LookKind : std::uint8_t { LOOK_MISSING, LOOK_FOLDER, LOOK_LINK, LOOK_OTHER, LOOK_FAILED };

struct Look {
    LookKind kind = LOOK_MISSING;
    std::string target;  // a link's
    std::string error;   // LOOK_FAILED's
};

enum ResolveEnd : std::uint8_t { RESOLVED, RESOLVE_LOOP, RESOLVE_NOT_FOLDER, RESOLVE_FAILED };

constexpr int MAX_LINKS = 40;

// The real path of an absolute path. A part that does not exist holds no
// link: what follows it is taken as written, its "." and ".." applied as
// text, until a ".." comes back to a part that exists. look is asked only of
// paths whose parent is real. error is look's (RESOLVE_FAILED) or the path
// where the resolution stopped.
ResolveEnd resolve_path(const std::string& absolute, const std::function<Look(const std::string&)>& look,
                        std::string& real, std::string& error);

// A real path with each part that exists spelled as its folder lists it,
// for a file system that folds case ("/x/data/out" as "/x/Data/out" when
// data opens Data). exists tells whether a path exists; list gives a
// folder's names. A part listed as written is kept; one that exists but is
// not listed is given the listed name equal to it in upper case; from the
// first part that does not exist the rest is kept as written.
std::string listed_spelling(const std::string& real, const std::function<bool(const std::string&)>& exists,
                            const std::function<std::vector<std::string>(const std::string&)>& list);

}  // namespace kb

#endif
