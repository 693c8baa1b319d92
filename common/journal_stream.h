// Whether a standard stream is connected to the system journal, by the test the service manager
// documents: JOURNAL_STREAM names the device and inode of the stream it connected, and the
// descriptor still refers to that very file.
#pragma once

namespace kvn3 {

/// True when `fd` is the journal stream named by JOURNAL_STREAM ("DEVICE:INODE", decimal).
bool is_journal_stream(int fd);

/// The "<N>" prefix by which the journal reads a line's priority (syslog numbering, 0 to 7).
inline const char *journal_priority_prefix(int priority) {
    static const char *const prefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
    return prefixes[priority < 0 ? 0 : priority > 7 ? 7 : priority];
}

}  // namespace kvn3
