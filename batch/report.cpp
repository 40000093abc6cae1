/*
 * Writes the batch's report, one line of six tab-separated fields for an input, and reads an
 * earlier one back for a resumed batch. mark_converted must run before start_report, which puts a
 * new report in the place of the one it reads. After that, report appends lines as inputs are
 * settled, in whatever order they end, and notes in the ReportFile whether that order broke.
 * rewrite_report then puts the lines back in the tree's order if needed. Both writers fill a
 * temporary file and rename it, so the report's name does not lead to a half-made start or
 * rewrite.
 */
#include "report.hpp"

#include <algorithm>
#include <deque>
#include <vector>

#include "batch_platform.hpp"
#include "names.hpp"

namespace kb {

// Tabs and line ends would split a field or a line, and the backslash is escaped too so that
// unescape can tell a written "\t" from a tab.
void append_escaped(std::string& line, const std::string& field) {
    for (char c : field) {
        switch (c) {
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        case '\r': line += "\\r"; break;
        case '\\': line += "\\\\"; break;
        default: line += c;
        }
    }
}

std::string unescape(const std::string& field) {
    std::string out;
    for (std::size_t k = 0; k < field.size(); ++k) {
        // Each backslash takes the next character with it, so an escaped backslash before a "t"
        // does not become a tab. A backslash at the very end stands for itself.
        if (field[k] == '\\' && k + 1 < field.size()) {
            char c = field[++k];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += field[k];
        }
    }
    return out;
}

std::string report_name(const Part& part) {
    return batch_file_stem(part) + ".tsv";
}

std::string report_temp_name(const Part& part) {
    return report_name(part) + ".new";
}

std::string lock_name(const Part& part) {
    return batch_file_stem(part) + ".lock";
}

namespace {

constexpr std::uint64_t BILLION = 1000000000;

// Digits only, at most max_digits of them, into value.
bool parse_digits(const std::string& text, std::size_t from, std::size_t to, std::size_t max_digits,
                  std::uint64_t& value) {
    // An empty range is no number. Twenty digits can exceed 64 bits and wrap, so parse_stamp,
    // which allows them, checks the text as well.
    if (to <= from || to - from > max_digits) {
        return false;
    }
    value = 0;
    for (std::size_t k = from; k < to; ++k) {
        if (text[k] < '0' || text[k] > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(text[k] - '0');
    }
    return true;
}

}  // namespace

std::string time_text(std::int64_t ns) {
    // The magnitude, so that a time before 1970 reads as date -d @ takes it.
    std::uint64_t magnitude = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
    std::string text(ns < 0 ? 1 : 0, '-');
    text += std::to_string(magnitude / BILLION);
    std::string fraction = std::to_string(magnitude % BILLION);
    text += '.';
    // Zeros in front keep the fraction at nine digits: 1000000005 ns gives "1.000000005", where
    // "1.5" would be another time.
    text.append(9 - fraction.size(), '0');
    text += fraction;
    return text;
}

bool parse_time(const std::string& text, std::int64_t& ns) {
    bool negative = !text.empty() && text[0] == '-';
    std::size_t point = text.find('.');
    std::uint64_t seconds = 0;
    std::uint64_t fraction = 0;
    // Ten characters from the point on are the point and nine digits, as time_text writes them.
    // Ten digits of seconds at most keep the magnitude below 2^64, so it cannot wrap before the
    // limit is checked.
    if (point == std::string::npos || text.size() - point != 10 ||
        !parse_digits(text, negative ? 1 : 0, point, 10, seconds) ||
        !parse_digits(text, point + 1, text.size(), 9, fraction)) {
        return false;
    }
    std::uint64_t magnitude = seconds * BILLION + fraction;
    // A negative time may reach 2^63, one more than a positive one, so that the lowest int64_t can
    // be read back.
    std::uint64_t limit = negative ? 1ULL << 63 : (1ULL << 63) - 1;
    if (seconds > limit / BILLION || magnitude > limit) {
        return false;
    }
    ns = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    return true;
}

std::string stamp_fields(const Stamp& stamp) {
    // Both columns get a dash, which keeps the line at six fields.
    if (stamp.size == UNKNOWN_SIZE) {
        return "-\t-";
    }
    return std::to_string(stamp.size) + "\t" + time_text(stamp.mtime);
}

bool parse_stamp(const std::string& size, const std::string& time, Stamp& stamp) {
    std::uint64_t value = 0;
    if (size == "-" && time == "-") {
        stamp = NO_STAMP;
        return true;
    }
    // Texts of equal length made of digits compare as their numbers do, which catches a value that
    // wrapped. UNKNOWN_SIZE is refused as a number because it marks a missing stamp. parse_time
    // comes last, so stamp is unchanged after false.
    if (!parse_digits(size, 0, size.size(), 20, value) || value == UNKNOWN_SIZE ||
        (size.size() == 20 && size > "18446744073709551615") || !parse_time(time, stamp.mtime)) {
        return false;
    }
    stamp.size = value;
    return true;
}

std::string report_line(const Tree& tree, std::size_t i) {
    std::string line;
    append_escaped(line, shown_path(tree, i));
    line += '\t';
    line += STATE_NAMES[tree.states[i]];
    line += '\t';
    line += status_text(tree, i);
    line += '\t';
    append_escaped(line, detail_text(tree, i));
    line += '\t';
    line += stamp_fields(stamp_of(tree, i));
    line += '\n';
    return line;
}

bool converted_entry(const std::string& line, std::string& path, Stamp& stamp) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        std::size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        // Stops at a seventh field, enough to refuse the line without splitting the rest.
        if (tab == std::string::npos || fields.size() > 6) {
            break;
        }
        from = tab + 1;
    }
    if (fields.size() != 6 || fields[1] != "converted" || !parse_stamp(fields[4], fields[5], stamp) ||
        stamp.size == UNKNOWN_SIZE) {
        return false;
    }
    path = unescape(fields[0]);
    return true;
}

bool done_before(const std::string& line, const std::string& path, const Stamp& now, bool outputs_there) {
    std::string earlier_path;
    Stamp earlier = NO_STAMP;
    return converted_entry(line, earlier_path, earlier) && earlier_path == path && earlier == now && outputs_there;
}

namespace {

// Two 64-bit FNV-1a hashes of a path and its stamp (two offsets), which the
// converted lines of a report are kept by: 16 bytes a line, whatever the
// path's length.
struct EntryHash {
    std::uint64_t a;
    std::uint64_t b;
    // Orders by a, then b: the order that the sort and the binary search in mark_converted must
    // share.
    bool operator<(const EntryHash& o) const { return a != o.a ? a < o.a : b < o.b; }
    bool operator==(const EntryHash& o) const { return a == o.a && b == o.b; }
};

void hash_byte(EntryHash& h, unsigned char c) {
    h.a = (h.a ^ c) * 1099511628211ULL;
    h.b = (h.b ^ c) * 0x100000001B3ULL;
    // The low bits of a product depend only on the low bits of its factors; this brings high bits
    // down, so b does not merely repeat the steps of a from another start.
    h.b ^= h.b >> 29;
}

EntryHash hash_entry(const std::string& path, const Stamp& stamp) {
    EntryHash h{14695981039346656037ULL, 0x84222325CBF29CE4ULL};
    for (char c : path) {
        hash_byte(h, static_cast<unsigned char>(c));
    }
    hash_byte(h, 0);  // no path holds a NUL: the stamp cannot pass for a path's end
    auto mtime = static_cast<std::uint64_t>(stamp.mtime);
    // Takes the bytes by shifting, lowest first, one of the size and one of the time in turn.
    for (int shift = 0; shift < 64; shift += 8) {
        hash_byte(h, static_cast<unsigned char>(stamp.size >> shift));
        hash_byte(h, static_cast<unsigned char>(mtime >> shift));
    }
    return h;
}

// A deque: it grows without the copy (and the peak) of a vector's.
std::deque<EntryHash> converted_entries(const std::string& dst_native, const Part& part) {
    std::deque<EntryHash> converted;
    std::string line;
    std::string path;
    Stamp stamp = NO_STAMP;
    // A block may end inside a line, so line is kept from one call to the next. Text after the
    // last line end is dropped, so a line cut short is not taken for a converted input.
    read_own(dst_native, report_name(part), [&](const char* data, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) {
            if (data[k] != '\n') {
                line += data[k];
                continue;
            }
            if (converted_entry(line, path, stamp)) {
                converted.push_back(hash_entry(path, stamp));
            }
            line.clear();
        }
    });
    std::sort(converted.begin(), converted.end());
    return converted;
}

bool outputs_there(const Tree& tree, std::size_t i, const std::string& dst_native) {
    std::string stem = dst_native + SEP + output_stem(rel_path(tree, i));
    return is_plain_file(stem + ".dat") && is_plain_file(stem + ".log");
}

}  // namespace

void mark_converted(Tree& tree, const std::string& dst_native) {
    std::deque<EntryHash> converted = converted_entries(dst_native, tree.part);
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        Stamp now = stamp_of(tree, i);
        // The checks that need no disk come first; the files are looked at only for an input whose
        // path and stamp both match. A changed size or time gives another hash, so that input
        // stays pending and runs again.
        if (tree.states[i] == PENDING && now.size != UNKNOWN_SIZE &&
            std::binary_search(converted.begin(), converted.end(), hash_entry(shown_path(tree, i), now)) &&
            outputs_there(tree, i, dst_native)) {
            tree.states[i] = DONE_BEFORE;
        }
    }
}

void report(ReportFile& file, const Tree& tree, std::size_t i) {
    if (file.failed) {
        return;
    }
    // last_reported is one past the last input written: after input 4 it is 5, so input 5 keeps
    // the order and input 2 breaks it. Once false, in_order is not set back here.
    if (file.last_reported > i) {
        file.in_order = false;
    }
    file.last_reported = i + 1;
    if (!report_write(file.file, report_line(tree, i))) {
        file.failed = true;
        file.error = "the report could not be written";
    }
}

// Goes through the inputs in tree order, so these lines alone do not break the order; what it
// returns is the number still to run.
std::size_t report_settled(ReportFile& file, const Tree& tree) {
    std::size_t pending = 0;
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING) {
            ++pending;
        } else {
            report(file, tree, i);
        }
    }
    return pending;
}

bool start_report(ReportFile& file, const Tree& tree, const std::string& dst_native, std::size_t& pending,
                  std::string& error) {
    file.file = report_create(dst_native, report_temp_name(tree.part), error);
    if (file.file == -1) {
        return false;
    }
    pending = report_settled(file, tree);
    if (file.failed) {
        error = "it could not be written";
    }
    // The earlier report stays in place until the settled lines are written. The file is left open
    // across the rename, and later lines are added to it.
    if (file.failed || !rename_own(dst_native, report_temp_name(tree.part), report_name(tree.part), error)) {
        report_close(file.file);
        file.file = -1;
        remove_own(dst_native, report_temp_name(tree.part));
        return false;
    }
    return true;
}

bool rewrite_report(const ReportFile& file, const Tree& tree, const std::string& dst_native) {
    // After a failed write there is no rewrite, and true only means that no new failure is added.
    if (file.failed || file.in_order) {
        return true;
    }
    std::string error;
    std::intptr_t out = report_create(dst_native, report_temp_name(tree.part), error);
    bool ok = out != -1;
    std::string chunk;
    for (std::size_t i = 0; ok && i < tree.inputs.size(); ++i) {
        chunk += report_line(tree, i);
        // Lines are gathered into blocks of about 64 KB, so that a large tree does not cost a
        // write for each input.
        if (chunk.size() >= 65536) {
            ok = report_write(out, chunk);
            chunk.clear();
        }
    }
    if (ok && !chunk.empty()) {
        ok = report_write(out, chunk);
    }
    if (out != -1) {
        report_close(out);
    }
    if (!ok) {
        remove_own(dst_native, report_temp_name(tree.part));
    }
    return ok && rename_own(dst_native, report_temp_name(tree.part), report_name(tree.part), error);
}

}  // namespace kb
