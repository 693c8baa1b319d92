// Firmware tables: rows "vendor:product:revision" loaded from six optional files.
#include "host/firmware.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "unique_fd.h"
#include "vocabulary/fatal.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

// Counts the line feed and the terminator too, so the longest line read without a warning has 198
// characters.
constexpr int32_t kLineBufferLength = 200;

/// Opens `filename` for reading, close-on-exec.
unique_file open_for_reading(const char *filename) {
    return unique_file(fopen(filename, "re"));
}

/// Next run of characters other than ':' from *cursor (leading ':' skipped), or null.
const char *next_field(char **cursor) {
    // Works in place: the ':' that ends the field becomes a terminator and the cursor moves past
    // it, so "V:P:R" yields "V", "P" and "R" on successive calls. Because leading separators are
    // skipped, "V::R" yields "V" and "R", never an empty field.
    char *p = *cursor;
    while (*p == ':') {
        ++p;
    }
    if (*p == '\0') {
        *cursor = p;
        // The cursor stays on the terminator, so further calls return null as well.
        return nullptr;
    }
    char *start = p;
    while (*p != '\0' && *p != ':') {
        ++p;
    }
    if (*p == ':') {
        *p++ = '\0';
    }
    *cursor = p;
    // Points into the caller's line and is valid only until that buffer is refilled.
    return start;
}

// Being noreturn, it lets callers that return a value end with this call.
[[noreturn]] void out_of_memory() {
    throw fatal_error(fatal_cause::firmware_row_memory);
}

using line_buffer_t = std::unique_ptr<char, decltype(&std::free)>;

/// The buffer a table's lines are read into.
line_buffer_t new_line_buffer() {
    char *raw = static_cast<char *>(std::malloc(kLineBufferLength));
    if (raw == nullptr) {
        log_message(VORL_LOG_ERROR, "error: not enough memory for file buffer.\n");
        out_of_memory();
    }
    return line_buffer_t(raw, &std::free);
}

/// Appends the row "vendor:product:revision" of `line` (a table line, cut apart in place) to
/// `list`; false for a comment, an empty line or a line that lacks a field.
bool append_row(firmware_list_t &list, char *line, int32_t line_number, const char *filename) {
    // Logged before the fields are split, as afterwards the line would end at its first separator.
    VORL_DEBUG(1, "read [%s]\n", line);
    if (line[0] == '\0' || line[0] == '#') {
        return false;
    }
    char *cursor = line;
    const char *vendor = next_field(&cursor);
    if (vendor == nullptr) {
        log_message(VORL_LOG_ERROR,
                    "Missing separator '%s' after vendor in firmware table line %d\n", ":",
                    line_number);
        return false;
    }
    const char *product = next_field(&cursor);
    if (product == nullptr) {
        log_message(VORL_LOG_ERROR,
                    "Missing separator '%s' after product in firmware table line %d\n", ":",
                    line_number);
        return false;
    }
    // Text after a third separator is not looked at; the row is made from the first three fields.
    const char *revision = next_field(&cursor);
    if (revision == nullptr) {
        log_message(VORL_LOG_ERROR, "Missing revision after product in firmware table line %d\n",
                    line_number);
        return false;
    }
    // The row gets its own copies of the fields, so the line buffer can be reused for the next
    // line.
    append_firmware_row(list, vendor, product, revision, filename);
    VORL_DEBUG(1, "got list %s:%s:%s\n", vendor, product, revision);
    return true;
}

}  // namespace

// Rows are appended in file order and nothing is cleared first, so loading again without
// clear_firmware_tables would list every row twice.
void load_firmware_tables(firmware_list_t &blacklist, firmware_list_t &toxic, bool quiet) {
    load_firmware_table_file(blacklist, file_paths.scsi_reserve_blacklist, 0,
                             "System supplied blacklist table (quickstop)", quiet);
    load_firmware_table_file(blacklist, file_paths.pgr3_blacklist, 0, "Quickstop blacklist", quiet);
    load_firmware_table_file(blacklist, file_paths.etc_pgr3_blacklist, 0,
                             "Quickstop blacklist in /etc", quiet);
    load_firmware_table_file(toxic, file_paths.scsi_reserve_toxic, 0,
                             "System supplied blacklist table (PGR3)", quiet);
    load_firmware_table_file(toxic, file_paths.pgr3_toxic, 0, "PGR3 blacklist", quiet);
    load_firmware_table_file(toxic, file_paths.etc_pgr3_toxic, 0, "PGR3 blacklist in /etc", quiet);
}

void load_firmware_table_file(firmware_list_t &list, const char *filename, int32_t static_i,
                              const char *title, bool quiet) {
    line_buffer_t buffer = new_line_buffer();
    unique_file fp = open_for_reading(filename);
    // Any failure to open counts as "no external table", not only a missing file; the list is left
    // as it was.
    if (!fp) {
        VORL_DEBUG(1, "%s loaded %d in-built, no external table in use (%s).\n", title, static_i,
                   filename);
        return;
    }
    VORL_DEBUG(1, "opened [%s]\n", filename);
    int32_t line_number = 0;
    int rows = 0;
    // An empty line has length 0 and must not end the loop; only a negative result does. The
    // number is raised before the read, so messages count lines from 1.
    while (read_table_line(fp.get(), buffer.get(), kLineBufferLength, ++line_number, filename) >=
           0) {
        if (append_row(list, buffer.get(), line_number, filename)) {
            ++rows;
        }
    }
    fp.reset();
    if (!quiet) {
        log_message(VORL_LOG_INFO, "%s loaded %d in-built and %d from '%s'.\n", title, static_i,
                    rows, filename);
    }
}

// Each call consumes one whole line of the file, however long, which keeps the caller's line
// numbers right.
int read_table_line(FILE *fp, char *buffer, int32_t buffer_len, int32_t line_number,
                    const char *filename) {
    if (fgets(buffer, buffer_len, fp) == nullptr) {
        return -1;
    }
    const size_t length = strlen(buffer);
    if (length > 0 && buffer[length - 1] == '\n') {
        buffer[length - 1] = '\0';
        return static_cast<int>(length - 1);
    }
    // fgets stopped before the buffer was full and without a line feed, so the input ended here.
    if (length < static_cast<size_t>(buffer_len - 1)) {
        return static_cast<int>(length);  // last line, without a line feed
    }
    log_message(
        VORL_LOG_ERROR,
        "Warning - ridiculously long line in blacklist file '%s' at line %d, character %d\n",
        filename, line_number, buffer_len - 1);
    // Drops the rest of the long line; otherwise the next call would take the remainder for a new
    // row. The int type keeps EOF distinct from every character.
    for (int c = fgetc(fp); c != '\n'; c = fgetc(fp)) {
        if (c == EOF) {
            return -1;
        }
    }
    // The first buffer_len - 1 characters are still in the buffer, and the caller handles them as
    // a line.
    return buffer_len - 1;
}

int append_firmware_row(firmware_list_t &list, const char *vendor, const char *product,
                        const char *revision, const char *location) {
    // Built outside the try block, since make_firmware_row already turns a failed allocation into
    // the fatal error.
    firmware_row_t row = make_firmware_row(vendor, product, revision, location);
    try {
        list.push_back(std::move(row));
    } catch (const std::bad_alloc &) {
        log_message(VORL_LOG_ERROR, "Out of memory for blacklist firmware structure!\n");
        out_of_memory();
    }
    return 1;
}

firmware_row_t make_firmware_row(const char *vendor, const char *product, const char *revision,
                                 const char *location) {
    firmware_row_t row;
    row.vendor = fixed_width_field(vendor, 8);
    row.product = fixed_width_field(product, 16);
    row.revision = fixed_width_field(revision, 4);
    try {
        row.location = location;
    } catch (const std::bad_alloc &) {
        out_of_memory();
    }
    return row;
}

// With width 8, "ABC" becomes "ABC" and five blanks, while "ABCDEFGHIJ" becomes "ABCDEFGH".
std::string fixed_width_field(const char *text, size_t width) {
    try {
        // One character more than the field, as room for the terminator that copy_truncated
        // writes.
        std::string field(width + 1, ' ');
        field[width] = '\0';
        const size_t length = copy_truncated(field.data(), text, width + 1);
        // For a short text the terminator lands inside the field, at index 3 for "ABC", and has to
        // be turned back into a blank.
        if (length < width) {
            field[length] = ' ';  // the padding blanks become part of the field
        }
        // Cuts off the extra character, so the string's size is exactly the width.
        field.resize(width);
        return field;
    } catch (const std::bad_alloc &) {
        log_message(VORL_LOG_ERROR, "Out of memory for blacklist firmware entry!\n");
        out_of_memory();
    }
}

// A result of size or more tells the caller that the text was cut: with size 5, "ABCDEF" leaves
// "ABCD" and returns 6. The two areas must not overlap, and src must be terminated.
size_t copy_truncated(char *dst, const char *src, size_t size) {
    const size_t length = strlen(src);
    if (size != 0) {
        const size_t n = length < size - 1 ? length : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return length;
}

void show_firmware_table(const char *title1, const char *title2, const firmware_list_t &rows) {
    log_message(VORL_LOG_INFO, "\n");
    log_message(VORL_LOG_INFO, "%s\n", title1);
    // The second title is optional; null leaves its line out.
    if (title2 != nullptr) {
        log_message(VORL_LOG_INFO, "%s\n", title2);
    }
    log_message(VORL_LOG_INFO, "\n");
    for (const firmware_row_t &row : rows) {
        // The brackets make the padding blanks of the fixed-width fields visible.
        log_message(VORL_LOG_INFO, "   [%s] [%s] [%s] - from '%s'\n", row.vendor.c_str(),
                    row.product.c_str(), row.revision.c_str(), row.location.c_str());
    }
}

void clear_firmware_tables(firmware_list_t &blacklist, firmware_list_t &toxic) {
    blacklist.clear();
    toxic.clear();
}

}  // namespace vorl
