// The reserved-drives file loader and the merge. Input: the old file's text, a NUL byte, then one
// in-memory entry per line, "+path" reserved or "-path" released, newest first. Properties: the
// loader counts the non-empty lines; the merged list is a set union/difference of its inputs,
// disc paths matched byte for byte.
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "host/reserved_drives.h"
#include "vocabulary/paths.h"

using namespace vorl;

namespace {

/// Lines of `text` as the loader sees them: cut at the line feed, and at a NUL as a C string.
std::vector<std::string> non_empty_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
        line = line.substr(0, line.find('\0'));
        if (!line.empty()) {
            lines.emplace_back(line);
        }
    }
    return lines;
}

std::string file_path;

/// The disc changes of a run as the input gives them, and the sets they should produce.
struct run_changes_t {
    drive_list_t in_memory;
    std::set<std::string> reserved;
    std::set<std::string> released;
};

run_changes_t read_changes(std::string_view changes) {
    run_changes_t run;
    for (const std::string &line : non_empty_lines(changes)) {
        if (line.size() < 2 || (line[0] != '+' && line[0] != '-')) {
            continue;
        }
        const bool reserve = line[0] == '+';
        const std::string path = line.substr(1);
        run.in_memory.push_back(drive_list_entry_t{path, reserve ? op_reserved : op_released});
        (reserve ? run.reserved : run.released).insert(path);
    }
    return run;
}

/// The loader reads the old file's non-empty lines, newest (last) first; returns them as written.
std::vector<std::string> check_load(std::string_view old_text, const uint8_t *data,
                                    drive_list_t &on_disc) {
    fuzz::write_file(file_path, data, old_text.size());
    const int loaded = load_reserved_drives_from_disk(on_disc);
    std::vector<std::string> old_lines = non_empty_lines(old_text);
    FUZZ_CHECK(loaded == static_cast<int>(old_lines.size()));
    FUZZ_CHECK(on_disc.size() == old_lines.size());
    for (size_t i = 0; i < old_lines.size(); ++i) {
        FUZZ_CHECK(on_disc[i].drive == old_lines[old_lines.size() - 1 - i]);
    }
    return old_lines;
}

/// A released disc is gone unless it was also reserved or listed more than once.
void check_released_gone(const std::vector<std::string> &old_lines, const run_changes_t &run,
                         const std::set<std::string> &out_set) {
    for (const std::string &path : run.released) {
        size_t listed = 0;
        for (const std::string &line : old_lines) {
            listed += line == path ? 1 : 0;
        }
        bool re_reserved = false;
        for (const std::string &r : run.reserved) {
            re_reserved = re_reserved || r == path;
        }
        FUZZ_CHECK(listed > 1 || re_reserved || out_set.count(path) == 0);
    }
}

/// The merged list is the old lines and the reserved discs, less the released ones.
void check_merged(const std::string &merged, const std::vector<std::string> &old_lines,
                  const run_changes_t &run) {
    FUZZ_CHECK(merged.empty() || merged.back() == '\n');
    const std::vector<std::string> out = non_empty_lines(merged);
    const std::set<std::string> out_set(out.begin(), out.end());
    FUZZ_CHECK(out_set.size() == out.size());  // no line written twice
    const std::set<std::string> old_set(old_lines.begin(), old_lines.end());
    for (const std::string &line : out) {
        // Every line comes from the old file or is a disc reserved in this run.
        FUZZ_CHECK(old_set.count(line) != 0 || run.reserved.count(line) != 0);
    }
    // An old line survives unless released; a reserved disc is listed unless also released.
    for (const std::string &line : old_lines) {
        FUZZ_CHECK(run.released.count(line) != 0 || out_set.count(line) != 0);
    }
    for (const std::string &path : run.reserved) {
        FUZZ_CHECK(run.released.count(path) != 0 || out_set.count(path) != 0);
    }
    check_released_gone(old_lines, run, out_set);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    file_path = fuzz::private_directory() + "/reserved_drives";
    file_paths.reserved_drives = file_path.c_str();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string_view old_text = input.substr(0, split);
    const std::string_view changes =
        split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    drive_list_t on_disc;
    const std::vector<std::string> old_lines = check_load(old_text, data, on_disc);
    run_changes_t run = read_changes(changes);
    check_merged(merge_reserved_drives_lists(run.in_memory, on_disc, "lock"), old_lines, run);
    return 0;
}
