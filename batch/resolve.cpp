#include "resolve.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "names.hpp"

namespace kb {

namespace {

// The parts of a path between its slashes, "" and "." left out, put before
// the ones still to resolve.
void push_parts(std::deque<std::string>& parts, const std::string& path) {
    std::vector<std::string> found;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t cut = path.find('/', from);
        if (cut == std::string::npos) {
            cut = path.size();
        }
        std::string part = path.substr(from, cut - from);
        if (!part.empty() && part != ".") {
            found.push_back(part);
        }
        from = cut + 1;
    }
    parts.insert(parts.begin(), found.begin(), found.end());
}

std::string joined(const std::string& folder, const std::string& name) {
    std::string path = folder;
    if (path != "/") {
        path += '/';
    }
    path.append(name);
    return path;
}

std::string parent(const std::string& path) {
    std::size_t cut = path.find_last_of('/');
    return cut == 0 || cut == std::string::npos ? std::string("/") : path.substr(0, cut);
}

struct Resolution {
    std::deque<std::string> parts;  // still to resolve
    std::string real = "/";         // exists, holds no link
    std::vector<std::string> rest;  // missing, below real
    int links = 0;
};

// One part looked at; false with the end when the resolution stops there.
bool step(Resolution& r, const std::function<Look(const std::string&)>& look, ResolveEnd& end, std::string& error) {
    std::string part = r.parts.front();
    r.parts.pop_front();
    if (part == "..") {
        if (r.rest.empty()) {
            r.real = parent(r.real);
        } else {
            r.rest.pop_back();
        }
        return true;
    }
    if (!r.rest.empty()) {
        r.rest.push_back(part);
        return true;
    }
    std::string path = joined(r.real, part);
    Look seen = look(path);
    switch (seen.kind) {
    case LOOK_MISSING: r.rest.push_back(part); return true;
    case LOOK_FOLDER: r.real = path; return true;
    case LOOK_LINK:
        if (++r.links > MAX_LINKS) {
            end = RESOLVE_LOOP;
            error = path;
            return false;
        }
        if (!seen.target.empty() && seen.target[0] == '/') {
            r.real.assign(1, '/');
        }
        push_parts(r.parts, seen.target);
        return true;
    case LOOK_OTHER:
        if (!r.parts.empty()) {
            end = RESOLVE_NOT_FOLDER;
            error = path;
            return false;
        }
        r.real = path;
        return true;
    default:
        end = RESOLVE_FAILED;
        error = seen.error;
        return false;
    }
}

}  // namespace

ResolveEnd resolve_path(const std::string& absolute, const std::function<Look(const std::string&)>& look,
                        std::string& real, std::string& error) {
    Resolution r;
    push_parts(r.parts, absolute);
    ResolveEnd end = RESOLVED;
    while (!r.parts.empty()) {
        if (!step(r, look, end, error)) {
            return end;
        }
    }
    real = r.real;
    for (const std::string& part : r.rest) {
        real = joined(real, part);
    }
    return RESOLVED;
}

namespace {

// The name of names that is part in upper case, or part.
std::string listed_as(const std::vector<std::string>& names, const std::string& part) {
    if (std::find(names.begin(), names.end(), part) != names.end()) {
        return part;
    }
    std::string key = fold_name(part, true);
    for (const std::string& name : names) {
        if (fold_name(name, true) == key) {
            return name;
        }
    }
    return part;
}

}  // namespace

std::string listed_spelling(const std::string& real, const std::function<bool(const std::string&)>& exists,
                            const std::function<std::vector<std::string>(const std::string&)>& list) {
    std::string spelled;
    std::size_t from = 1;
    while (from <= real.size()) {
        std::size_t cut = std::min(real.find('/', from), real.size());
        std::string part = real.substr(from, cut - from);
        std::string parent = spelled.empty() ? "/" : spelled;
        std::string path = spelled;
        path += '/';
        path += part;
        if (part.empty() || !exists(path)) {
            return spelled + real.substr(from - 1);
        }
        spelled += '/';
        spelled += listed_as(list(parent), part);
        from = cut + 1;
    }
    return spelled.empty() ? real : spelled;
}

}  // namespace kb
