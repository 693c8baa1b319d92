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
#include "vorl_multipath_conf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "unique_fd.h"
#include "vorl_file_replace.h"

namespace {

/// Size of the buffer a configuration value is converted into.
constexpr size_t kFileKeySize = 32;

constexpr char kInsertedKeyPrefix[] = "    # Value added by KVN-3\n    reservation_key 0x";
constexpr char kAppendedSectionPrefix[] =
    "# Section added by KVN-3\ndefaults {\n    reservation_key 0x";

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<uint8_t>(c - 'a' + 10);
    }
    return static_cast<uint8_t>(c - 'A' + 10);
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

}  // namespace

void hex_to_bytes(const char *hex_string, size_t hex_length, uint8_t *buffer, size_t bufflen) {
    std::memset(buffer, 0, bufflen);
    size_t remaining = hex_length;
    for (size_t byte = bufflen; byte > 0 && remaining > 0; --byte) {
        const char low = hex_string[remaining - 1];
        if (!is_hex_digit(low)) {
            return;
        }
        --remaining;
        buffer[byte - 1] = hex_value(low);
        if (remaining == 0) {
            return;
        }
        const char high = hex_string[remaining - 1];
        if (!is_hex_digit(high)) {
            return;
        }
        --remaining;
        buffer[byte - 1] = static_cast<uint8_t>(buffer[byte - 1] | (hex_value(high) << 4));
    }
}

const char *is_word(const char *string, const char *word) {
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

int print_key(FILE *ofp, const char *prefix, const char *suffix, const uint8_t *buff,
              size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    if (prefix != nullptr && std::fputs(prefix, ofp) == EOF) {
        return -1;
    }
    for (size_t i = 0; i < length; ++i) {
        if (std::fputc(digits[buff[i] >> 4], ofp) == EOF ||
            std::fputc(digits[buff[i] & 0x0f], ofp) == EOF) {
            return -1;
        }
    }
    if (suffix != nullptr && std::fputs(suffix, ofp) == EOF) {
        return -1;
    }
    return 0;
}

int32_t process_multipath_conf_lines(const uint8_t *buff, size_t buffsize, FILE *ifp, FILE *ofp) {
    int32_t result = 0;
    int32_t nesting_level = 0;
    bool in_wanted_section = false;
    line_buffer lb;
    ssize_t read_len = 0;
    while ((read_len = getline(&lb.data, &lb.capacity, ifp)) != -1) {
        const char *line = lb.data;
        const auto length = static_cast<size_t>(read_len);
        const char *const line_end = line + length;
        const char *start = skip_blanks(line);
        if (start < line_end && *start != '\n' && *start != '#') {
            // The content ends at a comment or the line end; braces after it do not count.
            const char *content_end = start;
            while (content_end < line_end && *content_end != '\n' && *content_end != '#') {
                ++content_end;
            }
            const auto content_len = static_cast<size_t>(content_end - start);
            const char *value = nullptr;
            if (std::memchr(start, '}', content_len) != nullptr) {
                if (result == 0 && in_wanted_section && nesting_level == 1) {
                    if (ofp != nullptr &&
                        print_key(ofp, kInsertedKeyPrefix, "\n", buff, buffsize) != 0) {
                        return -6;
                    }
                    result |= 4;
                }
                if (nesting_level > 0) {
                    --nesting_level;
                }
            } else if (std::memchr(start, '{', content_len) != nullptr) {
                ++nesting_level;
                if (nesting_level == 1) {
                    in_wanted_section = is_word(start, "defaults") != nullptr;
                }
            } else if (in_wanted_section && nesting_level == 1 &&
                       (value = is_word(start, "reservation_key")) != nullptr) {
                const char *after_word = value;
                value = skip_blanks(value);
                size_t value_len = 0;
                while (value + value_len < line_end && is_alnum_ascii(value[value_len])) {
                    ++value_len;
                }
                if (buffsize > kFileKeySize) {
                    return -7;
                }
                uint8_t file_key[kFileKeySize];
                hex_to_bytes(value, value_len, file_key, kFileKeySize);
                if (std::memcmp(file_key + kFileKeySize - buffsize, buff, buffsize) == 0) {
                    result |= 1;
                } else {
                    result |= 2;
                    if (ofp != nullptr) {
                        // A value glued to the word ("reservation_key=...") still gets its blank.
                        const char *separator = value == after_word ? " 0x" : "0x";
                        if (!put_text(ofp, line, static_cast<size_t>(value - line)) ||
                            print_key(ofp, separator, "\n", buff, buffsize) != 0) {
                            return -6;
                        }
                    }
                    continue;
                }
            }
        }
        if (!put_text(ofp, line, length)) {
            return -6;
        }
    }
    if (std::ferror(ifp)) {
        return -5;
    }
    return result;
}

int32_t process_multipath_conf_file(const uint8_t *buffer, size_t buffsize, const char *filename) {
    if (filename == nullptr) {
        errno = EINVAL;
        return -3;
    }
    if (buffer == nullptr || buffsize == 0) {
        errno = EINVAL;
        return -7;
    }
    if (buffsize > kFileKeySize) {
        errno = 0;
        return -7;
    }

    unique_file input(std::fopen(filename, "re"));
    if (!input && errno != ENOENT) {
        return -3;
    }
    if (input) {
        // Read-only pass: when the key is already right nothing is written at all.
        errno = 0;
        const int32_t probe = process_multipath_conf_lines(buffer, buffsize, input.get(), nullptr);
        if (probe == 1 || probe < 0) {
            if (probe == -7) {
                errno = 0;
            }
            return probe;
        }
        if (std::fseek(input.get(), 0, SEEK_SET) != 0) {
            return -5;
        }
    }

    // The file replaced is the one the link chain ends at; the copy is made beside it.
    std::string target;
    std::string copy_name;
    try {
        target = vorl_resolve_link_chain(filename);
        if (target.empty()) {
            return -4;
        }
        copy_name = vorl_base_name(target) + ".new." + std::to_string(getpid());
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return -2;
    }
    unique_fd dir_fd(open(vorl_parent_dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd) {
        return -4;
    }
    vorl_remove_dead_leftovers(dir_fd.get(), vorl_base_name(target) + ".new.");

    unique_fd copy_fd = create_copy(dir_fd.get(), copy_name);
    if (!copy_fd) {
        return -4;
    }
    if (input && !take_over_attributes(copy_fd.get(), fileno(input.get()))) {
        const int saved = errno;
        copy_fd.reset();
        unlinkat(dir_fd.get(), copy_name.c_str(), 0);
        errno = saved;
        return -4;
    }
    unique_file output(fdopen(copy_fd.get(), "w"));
    if (!output) {
        const int saved = errno;
        copy_fd.reset();
        unlinkat(dir_fd.get(), copy_name.c_str(), 0);
        errno = saved;
        return -4;
    }
    copy_fd.release();

    int32_t result = 0;
    int saved_errno = 0;
    if (input) {
        result = process_multipath_conf_lines(buffer, buffsize, input.get(), output.get());
        saved_errno = result == -7 ? 0 : errno;
    }
    if (result == 0) {
        // No defaults section closed (or no file): append one, on a line of its own.
        const bool need_line_feed = input && lacks_final_line_feed(fileno(input.get()));
        if ((need_line_feed && std::fputc('\n', output.get()) == EOF) ||
            print_key(output.get(), kAppendedSectionPrefix, "\n}\n", buffer, buffsize) != 0) {
            result = -6;
            saved_errno = errno;
        } else {
            result = 8;
        }
    }
    input.reset();

    if (result > 1) {
        // The copy must be complete on stable storage before it may replace the configuration.
        if (std::fflush(output.get()) != 0 || std::ferror(output.get()) ||
            fsync(fileno(output.get())) != 0) {
            result = -6;
            saved_errno = errno;
        }
    }
    const int close_rc = std::fclose(output.release());
    if (result > 1 && close_rc != 0) {
        result = -6;
        saved_errno = errno;
    }

    if (result > 1) {
        if (renameat(dir_fd.get(), copy_name.c_str(), dir_fd.get(),
                     vorl_base_name(target).c_str()) != 0) {
            result = -8;
            saved_errno = errno;
            unlinkat(dir_fd.get(), copy_name.c_str(), 0);
        } else {
            (void)fsync(dir_fd.get());
        }
    } else {
        unlinkat(dir_fd.get(), copy_name.c_str(), 0);
    }
    errno = saved_errno;
    return result;
}
