// Time-stamped lines on standard error, with the journal's priority prefix when it reads them.
#include "quickstop_log.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "fd_io.h"
#include "journal_stream.h"

namespace quickstop {
namespace {

// Stays false until detect_journal_stream has run, so lines logged before that carry no prefix.
std::atomic<bool> journal{false};

}  // namespace

void detect_journal_stream() {
    journal.store(kvn3::is_journal_stream(STDERR_FILENO));
}

bool lines_carry_priority() {
    return journal.load();
}

void log_line(std::string_view text, priority_t priority) {
    char stamp[64];
    time_t now = ::time(nullptr);
    struct tm local {};
    // Stays 0 when the local time cannot be had, so that the append below takes nothing from the
    // uninitialised stamp and the line still goes out.
    size_t n = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    // Built whole, so that prefix, stamp and text go out in one write_all call.
    std::string line;
    if (journal.load()) {
        line = kvn3::journal_priority_prefix(static_cast<int>(priority));
    }
    line.append(stamp, n);
    line += text;
    line += '\n';
    (void)kvn3::write_all(STDERR_FILENO, line);
}

}  // namespace quickstop
