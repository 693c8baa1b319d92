// The reason of a reset: composed from the check's end and lines, and found again in pstore.
#include "quickstop_reason.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fd_io.h"
#include "quickstop.h"
#include "unique_fd.h"

namespace quickstop {
namespace {

/// vorl's lines that say what it saw of a disc.
constexpr std::string_view seen_marker = "*** RESERVATION ";

/// The lines of `output` from vorl's "*** RESERVATION" on, without the time stamp before them.
std::vector<std::string_view> seen_lines(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const size_t nl = output.find('\n');
        std::string_view line = output.substr(0, nl);
        output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
        const size_t at = line.find(seen_marker);
        if (at != std::string_view::npos) {
            lines.push_back(line.substr(at + 4));
        }
    }
    return lines;
}

/// The last non-blank line of `output`, without vorl's time stamp.
std::string_view last_line(std::string_view output) {
    while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
        output.remove_suffix(1);
    }
    const size_t nl = output.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? output : output.substr(nl + 1);
    const size_t stamp_end = line.find("): ");
    return line.rfind('[', 0) == 0 && stamp_end != std::string_view::npos
               ? line.substr(stamp_end + 3)
               : line;
}

/// `text` cut to `reason_limit` bytes, with the control characters of a record turned into
/// blanks (a line break would end the kernel's record).
std::string bounded(std::string text) {
    if (text.size() > reason_limit) {
        text.resize(reason_limit - 3);
        text += "...";
    }
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r' || c == '\0'; }, ' ');
    return text;
}

/// Reads at most 1 MiB of the file `path` into `*text`.
bool read_record(const std::string &path, std::string *text) {
    constexpr size_t record_limit = 1 << 20;
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        return false;
    }
    const int rc = kvn3::read_all(fd.get(), text, record_limit);
    return rc == 0 || rc == -EFBIG;
}

/// The last reason line in `text`, from the marker to the end of the line.
std::optional<std::string> last_reason_in(std::string_view text) {
    const size_t at = text.rfind(reset_marker);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view line = text.substr(at);
    return std::string(line.substr(0, line.find('\n')));
}

bool is_record_name(std::string_view name) {
    return name.rfind("dmesg-", 0) == 0 || name.rfind("console-", 0) == 0;
}

/// Looks at the records in `dir` (and its directories when `depth` > 0) into `*best`.
void scan(const std::string &dir, int depth, std::optional<recorded_reset_t> *best) {
    // Bounded: pstore holds a handful of records; an archive may hold many boots' worth.
    constexpr int entry_limit = 1024;
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    int seen = 0;
    while (const dirent *entry = ::readdir(d)) {
        if (++seen > entry_limit) {
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = dir;
        path.append("/").append(name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode) && depth > 0) {
            scan(path, depth - 1, best);
            continue;
        }
        std::string text;
        if (!S_ISREG(st.st_mode) || !is_record_name(name) || !read_record(path, &text)) {
            continue;
        }
        std::optional<std::string> line = last_reason_in(text);
        if (line && (!*best || st.st_mtime >= (*best)->when)) {
            *best = recorded_reset_t{path, *line, st.st_mtime};
        }
    }
    ::closedir(d);
}

}  // namespace

std::string check_reason(const std::string &program, const child_status_t &status,
                         std::string_view output, std::chrono::milliseconds limit) {
    std::string reason = "check " + program + " -a ";
    if (status.end == child_end_t::timed_out) {
        return bounded(reason + "gave no answer within its limit of " +
                       std::to_string(limit.count()) + " ms (hung) and was killed");
    }
    reason += describe_end(status, limit);
    const std::vector<std::string_view> seen = seen_lines(output);
    if (!seen.empty()) {
        for (std::string_view line : seen) {
            reason += ": ";
            reason += line;
        }
    } else if (!last_line(output).empty()) {
        reason += ": ";
        reason += last_line(output);
    }
    return bounded(reason);
}

std::string kernel_log_record(std::string_view reason) {
    std::string record = "<2>";
    record += reset_marker;
    record += reason;
    record += "; resetting this node now\n";
    return record;
}

std::optional<recorded_reset_t> last_recorded_reset(const std::vector<std::string> &dirs) {
    std::optional<recorded_reset_t> best;
    for (const std::string &dir : dirs) {
        scan(dir, 1, &best);
    }
    return best;
}

std::string recorded_reset_text(const std::optional<recorded_reset_t> &found) {
    if (!found) {
        return "no reason of an earlier reset was found in pstore";
    }
    char when[64] = "";
    struct tm local {};
    if (::localtime_r(&found->when, &local) != nullptr) {
        ::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &local);
    }
    return "the last reset recorded by the kernel (" + found->file + ", " + when +
           "): " + found->line;
}

}  // namespace quickstop
