// The watchdog's lines on standard error: a local time stamp, and under the service manager the
// priority prefix by which the journal sorts them.
#pragma once

#include <string_view>

namespace quickstop {

/// Syslog priorities of the watchdog's lines.
enum class priority_t : int { critical = 2, error = 3, warning = 4, notice = 5, info = 6 };

/// Looks once whether standard error is the journal (JOURNAL_STREAM names it); from then on every
/// line carries its priority prefix. Interactive use and tests get no prefix.
void detect_journal_stream();

/// True when the lines carry priority prefixes.
bool lines_carry_priority();

/// Writes `text` as one line on standard error after the local date and time
/// ("YYYY/MM/DD hh:mm:ss "), preceded by "<N>" when standard error is the journal. A line that
/// cannot be written is lost, and so is what a socket (the journal) does not take within 100 ms;
/// the watchdog goes on.
void log_line(std::string_view text, priority_t priority = priority_t::error);

}  // namespace quickstop
