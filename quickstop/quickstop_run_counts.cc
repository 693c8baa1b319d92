// The check run's counters line, and the pipe it comes through.
#include "quickstop_run_counts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace quickstop {
namespace {

/// The value of a decimal number without sign; nullopt when `text` is not one.
std::optional<uint64_t> number(std::string_view text) {
    // Without this an empty value, as in "checked=", would pass the loop and count as 0.
    if (text.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : text) {
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a last digit 5 still
        // fits, giving UINT64_MAX, while a 6 is refused. For a character below '0' `digit` has
        // wrapped round, but the first test already refuses it.
        if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::optional<run_counts_t> parse_run_counts(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    if (text.find('\n') != std::string_view::npos) {
        return std::nullopt;
    }
    run_counts_t counts;
    // Tell a counter reported as 0 from one that is missing.
    bool reissued = false, checked = false;
    while (!text.empty()) {
        const size_t space = text.find(' ');
        const std::string_view word = text.substr(0, space);
        // Steps over one space only, so a double space leaves an empty word, which has no "=" and
        // voids the line.
        text = space == std::string_view::npos ? std::string_view{} : text.substr(space + 1);
        const size_t equals = word.find('=');
        if (equals == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view name = word.substr(0, equals);
        // Parsed before the name is looked at, so an unknown word must have a decimal value too.
        const std::optional<uint64_t> value = number(word.substr(equals + 1));
        if (!value) {
            return std::nullopt;
        }
        if (name == "reissued") {
            counts.reissued = *value;
            reissued = true;
        } else if (name == "checked") {
            counts.checked = *value;
            checked = true;
        }
    }
    if (!reissued || !checked) {
        return std::nullopt;
    }
    return counts;
}

bool run_counts_channel::open() {
    if (read_) {
        return true;
    }
    int ends[2];
    // The channel keeps its own write end open, so a blocking read of the empty pipe would never
    // see its end and would hang.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return false;
    }
    read_.reset(ends[0]);
    write_.reset(ends[1]);
    return true;
}

std::optional<run_counts_t> run_counts_channel::take() {
    if (!read_) {
        return std::nullopt;
    }
    std::string text;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(read_.get(), buf, sizeof buf);
        if (n > 0) {
            // A line is a few dozen bytes; more than one buffer is not that line.
            if (text.size() < sizeof buf) {
                // Holds `text` below 512 bytes, while the loop reads on to empty the pipe, so that
                // no leftovers mix with the next check's line.
                text.append(buf, static_cast<size_t>(n));
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Usually reached with EAGAIN, when the pipe is empty.
        break;
    }
    return parse_run_counts(text);
}

}  // namespace quickstop
