#include "report.hpp"

#include <algorithm>
#include <vector>

#include "batch_platform.hpp"

namespace kb {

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
        if (field[k] == '\\' && k + 1 < field.size()) {
            char c = field[++k];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
        } else {
            out += field[k];
        }
    }
    return out;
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
    line += '\n';
    return line;
}

bool converted_path(const std::string& line, std::string& path) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos || line.compare(tab + 1, 10, "converted\t") != 0) {
        return false;
    }
    path = unescape(line.substr(0, tab));
    return true;
}

namespace {

// Two 64-bit FNV-1a hashes of a path (two offsets), which the paths of a
// report are kept by: 16 bytes a line, whatever the path's length.
struct PathHash {
    std::uint64_t a;
    std::uint64_t b;
    bool operator<(const PathHash& o) const { return a != o.a ? a < o.a : b < o.b; }
    bool operator==(const PathHash& o) const { return a == o.a && b == o.b; }
};

PathHash hash_path(const std::string& path) {
    PathHash h{14695981039346656037ULL, 0x84222325CBF29CE4ULL};
    for (char c : path) {
        h.a = (h.a ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
        h.b = (h.b ^ static_cast<unsigned char>(c)) * 0x100000001B3ULL;
        h.b ^= h.b >> 29;
    }
    return h;
}

}  // namespace

void mark_converted(Tree& tree, const std::string& report_native) {
    std::vector<PathHash> converted;
    std::string line;
    std::string path;
    read_file(report_native, [&](const char* data, std::size_t size) {
        for (std::size_t k = 0; k < size; ++k) {
            if (data[k] != '\n') {
                line += data[k];
                continue;
            }
            if (converted_path(line, path)) {
                converted.push_back(hash_path(path));
            }
            line.clear();
        }
    });
    std::sort(converted.begin(), converted.end());
    for (std::size_t i = 0; i < tree.inputs.size(); ++i) {
        if (tree.states[i] == PENDING &&
            std::binary_search(converted.begin(), converted.end(), hash_path(shown_path(tree, i)))) {
            tree.states[i] = DONE_BEFORE;
        }
    }
}

void report(ReportFile& file, const Tree& tree, std::size_t i) {
    if (file.failed) {
        return;
    }
    if (file.last_reported > i) {
        file.in_order = false;
    }
    file.last_reported = i + 1;
    if (!report_write(file.file, report_line(tree, i))) {
        file.failed = true;
        file.error = "the report could not be written";
    }
}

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

bool rewrite_report(const ReportFile& file, const Tree& tree, const std::string& dst_native) {
    if (file.failed || file.in_order) {
        return true;
    }
    std::string error;
    std::string temp = dst_native + SEP + REPORT_TEMP;
    std::intptr_t out = report_create(temp, error);
    bool ok = out != -1;
    std::string chunk;
    for (std::size_t i = 0; ok && i < tree.inputs.size(); ++i) {
        chunk += report_line(tree, i);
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
        remove_file(temp);
    }
    return ok && rename_over(temp, dst_native + SEP + REPORT_NAME, error);
}

}  // namespace kb
