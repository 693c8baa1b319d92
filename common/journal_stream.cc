// The service manager's journal-stream test.
#include "journal_stream.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace kvn3 {

// Parses both numbers out of JOURNAL_STREAM first and asks about the descriptor only when the text
// is well formed, so an unset, empty or malformed variable gives false without an fstat.
bool is_journal_stream(int fd) {
    const char *value = std::getenv("JOURNAL_STREAM");
    if (value == nullptr || *value == '\0') {
        return false;
    }
    char *end = nullptr;
    const unsigned long long device = std::strtoull(value, &end, 10);
    // `end == value` means that strtoull found no digits, as in ":5".
    if (end == value || *end != ':') {
        return false;
    }
    const char *inode_text = end + 1;
    const unsigned long long inode = std::strtoull(inode_text, &end, 10);
    if (end == inode_text || *end != '\0') {
        return false;
    }
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace kvn3
