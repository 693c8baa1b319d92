// Keeps the reservation_key entry of the multipath configuration equal to the host key.
//
// The configuration is first read without writing anything: this runs on every call of every
// run (the watchdog's assertion every second), and nearly always the key is already right.
// Only when a change is needed is a corrected copy written beside the configuration, under a
// name private to this process, flushed to stable storage and renamed over the configuration,
// so that concurrent runs never publish a half-written copy.
//
// When the configuration is a link, the copy is written beside the file the link chain ends at
// and renamed over that file, so the link stays a link. The copy takes the mode, owner and group
// of the file it replaces before it is renamed.
#include "host/multipath_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "atomic_file.h"
#include "hex.h"
#include "host/file_replace.h"
#include "unique_fd.h"

namespace vorl {

namespace {

/// Size of the buffer a configuration value is converted into.
constexpr size_t kFileKeySize = 32;

constexpr char kInsertedKeyPrefix[] = "    # Value added by KVN-3\n    reservation_key 0x";
constexpr char kAppendedSectionPrefix[] =
    "# Section added by KVN-3\ndefaults {\n    reservation_key 0x";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const char *skip_blanks(const char *p) {
    while (is_blank(*p)) {
        ++p;
    }
    return p;
}

/// Writes `length` bytes unless the pass only reads (null stream).
bool put_text(FILE *ofp, const char *text, size_t length) {
    return ofp == nullptr || length == 0 || std::fwrite(text, 1, length, ofp) == length;
}

/// The buffer getline grows; freed when the pass ends.
struct line_buffer {
    char *data = nullptr;
    size_t capacity = 0;
    line_buffer() = default;
    line_buffer(const line_buffer &) = delete;
    line_buffer &operator=(const line_buffer &) = delete;
    ~line_buffer() { std::free(data); }
};

/// True when the open file is not empty and its last byte is not a line feed.
bool lacks_final_line_feed(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        return false;
    }
    char last = '\n';
    return pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

/// Creates the private copy in the directory open at `dir_fd`; a leftover of a dead process
/// that had our pid is replaced.
unique_fd create_copy(int dir_fd, const std::string &name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        unique_fd fd(openat(dir_fd, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (fd || errno != EEXIST || attempt == 1) {
            return fd;
        }
        if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
            return fd;
        }
    }
    return unique_fd();
}

/// Gives the copy the permission bits, owner and group of the configuration it replaces.
bool take_over_attributes(int copy_fd, int config_fd) {
    struct stat config {};
    struct stat copy {};
    if (fstat(config_fd, &config) != 0 || fstat(copy_fd, &copy) != 0) {
        return false;
    }
    // The owner first: a change of owner clears set-id bits that the mode then restores.
    if ((config.st_uid != copy.st_uid || config.st_gid != copy.st_gid) &&
        fchown(copy_fd, config.st_uid, config.st_gid) != 0) {
        return false;
    }
    return fchmod(copy_fd, config.st_mode & 07777) == 0;
}

/// A failed step; `err` is the errno it left.
multipath_conf_result_t failure_of(multipath_conf_failure_t step, int err) {
    return {-(err != 0 ? err : EIO), step};
}

/// A key longer than a configuration value can hold; no step failed, so no errno is left.
multipath_conf_result_t key_too_long() {
    return {-EOVERFLOW, multipath_conf_failure_t::key_too_long};
}

/// What the line pass carries from line to line.
struct line_pass_t {
    const uint8_t *key;
    size_t key_size;
    FILE *ofp;  ///< null for a pass that only reads
    int32_t changes = 0;
    int32_t nesting_level = 0;
    bool in_wanted_section = false;
};

/// What became of one line.
enum class line_outcome_t { copy, written, write_failed, key_too_long };

/// Where the content of a line that starts (after blanks) at `start` ends: at a comment or the
/// line end.
const char *content_end(const char *start, const char *line_end) {
    const char *end = start;
    while (end < line_end && *end != '\n' && *end != '#') {
        ++end;
    }
    return end;
}

/// A closing brace: the `defaults` section that closes without any key line seen so far gets
/// the key lines first.
line_outcome_t close_section(line_pass_t &pass) {
    if (pass.changes == 0 && pass.in_wanted_section && pass.nesting_level == 1) {
        if (pass.ofp != nullptr &&
            write_key_hex(pass.ofp, kInsertedKeyPrefix, "\n", pass.key, pass.key_size) != 0) {
            return line_outcome_t::write_failed;
        }
        pass.changes |= mpconf_key_inserted;
    }
    if (pass.nesting_level > 0) {
        --pass.nesting_level;
    }
    return line_outcome_t::copy;
}

/// An opening brace: a top-level section starts, which is wanted when it is `defaults`.
void open_section(line_pass_t &pass, const char *start) {
    ++pass.nesting_level;
    if (pass.nesting_level == 1) {
        pass.in_wanted_section = after_leading_word(start, "defaults") != nullptr;
    }
}

/// A reservation_key line of `defaults` (`after_word` just after the word): kept when its value
/// is the key, otherwise written anew with the key in place of its value.
line_outcome_t check_key_line(line_pass_t &pass, const char *line, const char *after_word,
                              const char *line_end) {
    const char *value = skip_blanks(after_word);
    size_t value_len = 0;
    while (value + value_len < line_end && is_alnum_ascii(value[value_len])) {
        ++value_len;
    }
    if (pass.key_size > kFileKeySize) {
        return line_outcome_t::key_too_long;
    }
    uint8_t file_key[kFileKeySize];
    hex_to_bytes(value, value_len, file_key, kFileKeySize);
    if (std::memcmp(file_key + kFileKeySize - pass.key_size, pass.key, pass.key_size) == 0) {
        pass.changes |= mpconf_key_present;
        return line_outcome_t::copy;
    }
    pass.changes |= mpconf_key_rewritten;
    if (pass.ofp != nullptr) {
        // A value glued to the word ("reservation_key=...") still gets its blank.
        const char *separator = value == after_word ? " 0x" : "0x";
        if (!put_text(pass.ofp, line, static_cast<size_t>(value - line)) ||
            write_key_hex(pass.ofp, separator, "\n", pass.key, pass.key_size) != 0) {
            return line_outcome_t::write_failed;
        }
    }
    return line_outcome_t::written;
}

/// Applies one line to the pass; only braces and key lines within the content count.
line_outcome_t process_line(line_pass_t &pass, const char *line, size_t length) {
    const char *const line_end = line + length;
    const char *start = skip_blanks(line);
    if (start >= line_end || *start == '\n' || *start == '#') {
        return line_outcome_t::copy;
    }
    const auto content_len = static_cast<size_t>(content_end(start, line_end) - start);
    if (std::memchr(start, '}', content_len) != nullptr) {
        return close_section(pass);
    }
    if (std::memchr(start, '{', content_len) != nullptr) {
        open_section(pass, start);
        return line_outcome_t::copy;
    }
    const char *after_word = nullptr;
    if (pass.in_wanted_section && pass.nesting_level == 1 &&
        (after_word = after_leading_word(start, "reservation_key")) != nullptr) {
        return check_key_line(pass, line, after_word, line_end);
    }
    return line_outcome_t::copy;
}

/// The corrected copy being written beside the file it will replace.
struct config_copy_t {
    unique_fd dir;            ///< the directory of the replaced file
    std::string target_name;  ///< the replaced file's name in it
    std::string copy_name;    ///< the copy's name in it
    unique_file out;          ///< the copy

    /// Removes the copy (closing it first when it is still open).
    void remove() {
        out.reset();
        unlinkat(dir.get(), copy_name.c_str(), 0);
    }
};

/// Checks the arguments; a failure when one is missing or the key is too long.
std::optional<multipath_conf_result_t> check_arguments(const uint8_t *buffer, size_t buffsize,
                                                       const char *filename) {
    if (filename == nullptr) {
        return failure_of(multipath_conf_failure_t::cannot_open, EINVAL);
    }
    if (buffer == nullptr || buffsize == 0) {
        return failure_of(multipath_conf_failure_t::key_too_long, EINVAL);
    }
    if (buffsize > kFileKeySize) {
        return key_too_long();
    }
    return std::nullopt;
}

/// Names the copy: beside the file the link chain of `filename` ends at, private to this process.
multipath_conf_result_t name_copy(const char *filename, config_copy_t &copy) {
    std::string target;
    try {
        target = resolve_link_chain(filename);
        if (target.empty()) {
            return failure_of(multipath_conf_failure_t::cannot_create_copy, errno);
        }
        copy.target_name = base_name(target);
        copy.copy_name = copy.target_name + ".new." + std::to_string(getpid());
    } catch (const std::bad_alloc &) {
        return failure_of(multipath_conf_failure_t::no_memory, ENOMEM);
    }
    copy.dir.reset(open(parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy.dir) {
        return failure_of(multipath_conf_failure_t::cannot_create_copy, errno);
    }
    return {};
}

/// Creates the copy, with the attributes of the configuration open as `input` if there is one.
multipath_conf_result_t create_copy_file(FILE *input, config_copy_t &copy) {
    remove_dead_leftovers(copy.dir.get(), copy.target_name + ".new.");
    unique_fd copy_fd = create_copy(copy.dir.get(), copy.copy_name);
    if (!copy_fd) {
        return failure_of(multipath_conf_failure_t::cannot_create_copy, errno);
    }
    if (input != nullptr && !take_over_attributes(copy_fd.get(), fileno(input))) {
        const int saved = errno;
        copy_fd.reset();
        copy.remove();
        return failure_of(multipath_conf_failure_t::cannot_create_copy, saved);
    }
    copy.out.reset(fdopen(copy_fd.get(), "w"));
    if (!copy.out) {
        const int saved = errno;
        copy_fd.reset();
        copy.remove();
        return failure_of(multipath_conf_failure_t::cannot_create_copy, saved);
    }
    copy_fd.release();
    return {};
}

/// Writes the corrected configuration into the copy: the line pass over `input` (none when the
/// file does not exist), then a `defaults` section of its own, on a line of its own, when no
/// such section was closed.
multipath_conf_result_t write_corrected_copy(const uint8_t *key, size_t key_size, FILE *input,
                                             FILE *out) {
    multipath_conf_result_t result;
    if (input != nullptr) {
        result = put_key_in_multipath_conf_lines(key, key_size, input, out);
    }
    if (result.status != 0) {
        return result;
    }
    const bool need_line_feed = input != nullptr && lacks_final_line_feed(fileno(input));
    if ((need_line_feed && std::fputc('\n', out) == EOF) ||
        write_key_hex(out, kAppendedSectionPrefix, "\n}\n", key, key_size) != 0) {
        return failure_of(multipath_conf_failure_t::write_failed, errno);
    }
    return {mpconf_section_appended, multipath_conf_failure_t::none};
}

/// Brings the copy to stable storage and closes it; a copy that changes nothing is only closed.
multipath_conf_result_t finish_copy(config_copy_t &copy, multipath_conf_result_t result) {
    const bool changed = result.status > mpconf_key_present;
    if (changed && (std::fflush(copy.out.get()) != 0 || std::ferror(copy.out.get()) ||
                    fsync(fileno(copy.out.get())) != 0)) {
        result = failure_of(multipath_conf_failure_t::write_failed, errno);
    }
    const int close_rc = std::fclose(copy.out.release());
    if (changed && result.status > mpconf_key_present && close_rc != 0) {
        result = failure_of(multipath_conf_failure_t::write_failed, errno);
    }
    return result;
}

/// Renames a complete copy over the configuration; any other copy goes.
multipath_conf_result_t publish_copy(config_copy_t &copy, multipath_conf_result_t result) {
    if (result.status <= mpconf_key_present) {
        copy.remove();
        return result;
    }
    const int rc = kvn3::rename_copy_over(copy.dir.get(), copy.copy_name, copy.target_name);
    if (rc != 0) {
        return failure_of(multipath_conf_failure_t::rename_failed, -rc);
    }
    (void)kvn3::fsync_dir(copy.dir.get());
    return result;
}

/// Leaves errno as the failing step left it; a key that is too long sets none (0).
multipath_conf_result_t with_errno(multipath_conf_result_t result) {
    if (result.failed()) {
        const bool too_long = result.failure == multipath_conf_failure_t::key_too_long &&
                              result.status == key_too_long().status;
        errno = too_long ? 0 : -result.status;
    }
    return result;
}

}  // namespace

void hex_to_bytes(const char *hex_string, size_t hex_length, uint8_t *buffer, size_t bufflen) {
    std::memset(buffer, 0, bufflen);
    size_t remaining = hex_length;
    for (size_t byte = bufflen; byte > 0 && remaining > 0; --byte) {
        const int low = kvn3::hex_digit_value(hex_string[remaining - 1]);
        if (low < 0) {
            return;
        }
        --remaining;
        buffer[byte - 1] = static_cast<uint8_t>(low);
        if (remaining == 0) {
            return;
        }
        const int high = kvn3::hex_digit_value(hex_string[remaining - 1]);
        if (high < 0) {
            return;
        }
        --remaining;
        buffer[byte - 1] = static_cast<uint8_t>(buffer[byte - 1] | (high << 4));
    }
}

const char *after_leading_word(const char *string, const char *word) {
    const size_t length = std::strlen(word);
    if (std::strncmp(string, word, length) != 0) {
        return nullptr;
    }
    const char next = string[length];
    if (next == '_' || is_alnum_ascii(next)) {
        return nullptr;
    }
    return string + length;
}

int write_key_hex(FILE *ofp, const char *prefix, const char *suffix, const uint8_t *buff,
                  size_t length) {
    if (prefix != nullptr && std::fputs(prefix, ofp) == EOF) {
        return -1;
    }
    if (std::fputs(kvn3::hex_from_bytes(std::span(buff, length)).c_str(), ofp) == EOF) {
        return -1;
    }
    if (suffix != nullptr && std::fputs(suffix, ofp) == EOF) {
        return -1;
    }
    return 0;
}

multipath_conf_result_t put_key_in_multipath_conf_lines(const uint8_t *buff, size_t buffsize,
                                                        FILE *ifp, FILE *ofp) {
    line_pass_t pass{buff, buffsize, ofp};
    line_buffer lb;
    ssize_t read_len = 0;
    while ((read_len = getline(&lb.data, &lb.capacity, ifp)) != -1) {
        const auto length = static_cast<size_t>(read_len);
        switch (process_line(pass, lb.data, length)) {
            case line_outcome_t::copy:
                if (!put_text(ofp, lb.data, length)) {
                    return failure_of(multipath_conf_failure_t::write_failed, errno);
                }
                break;
            case line_outcome_t::written:
                break;
            case line_outcome_t::write_failed:
                return failure_of(multipath_conf_failure_t::write_failed, errno);
            case line_outcome_t::key_too_long:
                return key_too_long();
        }
    }
    if (std::ferror(ifp)) {
        return failure_of(multipath_conf_failure_t::read_failed, errno);
    }
    return {pass.changes, multipath_conf_failure_t::none};
}

multipath_conf_result_t put_key_in_multipath_conf(const uint8_t *buffer, size_t buffsize,
                                                  const char *filename) {
    if (const auto bad = check_arguments(buffer, buffsize, filename)) {
        return with_errno(*bad);
    }
    unique_file input(std::fopen(filename, "re"));
    if (!input && errno != ENOENT) {
        return with_errno(failure_of(multipath_conf_failure_t::cannot_open, errno));
    }
    if (input) {
        // Read-only pass: when the key is already right nothing is written at all.
        const multipath_conf_result_t probe =
            put_key_in_multipath_conf_lines(buffer, buffsize, input.get(), nullptr);
        if (probe.status == mpconf_key_present || probe.failed()) {
            return with_errno(probe);
        }
        if (std::fseek(input.get(), 0, SEEK_SET) != 0) {
            return with_errno(failure_of(multipath_conf_failure_t::read_failed, errno));
        }
    }
    config_copy_t copy;
    multipath_conf_result_t result = name_copy(filename, copy);
    if (!result.failed()) {
        result = create_copy_file(input.get(), copy);
    }
    if (result.failed()) {
        return with_errno(result);
    }
    result = write_corrected_copy(buffer, buffsize, input.get(), copy.out.get());
    input.reset();
    result = finish_copy(copy, result);
    return with_errno(publish_copy(copy, result));
}

}  // namespace vorl
