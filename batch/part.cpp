/*
 * Reads K/N from the command line, builds the batch's file names from it, and reads such names
 * back to find reports of another split. batch_file_stem is the one source of the names, so
 * writing and recognising them stay in step.
 */
#include "part.hpp"

namespace kb {

namespace {

// A number of 1 to MAX_PARTS written in digits only.
bool parse_count(const std::string& text, unsigned& value) {
    // The length is also the upper bound: six digits reach MAX_PARTS and no further.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = static_cast<unsigned>(std::stoul(text));
    return value >= 1;
}

// The N of a report name "korvandel-batch.K-of-N.tsv", 0 for the whole
// batch's "korvandel-batch.tsv"; false for any other name.
bool report_split(const std::string& name, unsigned& n) {
    const std::string whole = batch_file_stem(Part{}) + ".tsv";
    if (name == whole) {
        n = 0;
        return true;
    }
    const std::string head = batch_file_stem(Part{}) + ".";
    const std::string tail = ".tsv";
    // The length test comes first, so that the middle is not empty and the subtractions below
    // cannot wrap.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    std::size_t of = middle.find("-of-");
    unsigned k = 0;
    return of != std::string::npos && parse_count(middle.substr(0, of), k) && parse_count(middle.substr(of + 4), n) &&
           k <= n;
}

}  // namespace

bool parse_part(const std::string& text, Part& part) {
    std::size_t slash = text.find('/');
    Part read;
    // A second slash is refused as no digit: "1/2/3" leaves "2/3" for N. part is written only on
    // success.
    if (slash == std::string::npos || !parse_count(text.substr(0, slash), read.k) ||
        !parse_count(text.substr(slash + 1), read.n) || read.k > read.n) {
        return false;
    }
    part = read;
    return true;
}

unsigned part_of(const std::string& shown_path, unsigned n) {
    return part_of(fnv1a(FNV_OFFSET, shown_path.data(), shown_path.size()), n);
}

std::string batch_file_stem(const Part& part) {
    std::string stem = "korvandel-batch";
    if (part.n != 0) {
        stem += '.';
        stem += std::to_string(part.k);
        stem += "-of-";
        stem += std::to_string(part.n);
    }
    return stem;
}

bool other_split_report(const std::vector<std::string>& names, const Part& part, std::string& name, unsigned& n) {
    for (const std::string& candidate : names) {
        // Other parts of the same split pass: for part 2/5, "1-of-5" is skipped and "1-of-4" is
        // found. n means something only after true.
        if (report_split(candidate, n) && n != part.n) {
            name = candidate;
            return true;
        }
    }
    return false;
}

}  // namespace kb
