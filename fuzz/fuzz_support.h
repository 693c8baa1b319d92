// Support code shared by the fuzz targets.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

/// Stops the fuzzer with a message when a property does not hold.
#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace fuzz {

/// A heap copy of exactly `size` bytes, so that AddressSanitizer reports any read past them.
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t *data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
    std::copy(data, data + size, copy.get());
    return copy;
}

/// Sends the program's log lines (standard output) to /dev/null: they are not under test.
inline void silence_stdout() {
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
}

/// A private directory for the files a target writes; removed at exit.
inline const std::string &private_directory() {
    // Never destroyed: the exit handler that removes the directory still needs its name.
    static const std::string *dir = [] {
        char pattern[] = "/dev/shm/vorl-fuzz.XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::abort();
        }
        auto *path = new std::string(pattern);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(private_directory(), ignored);
        });
        return path;
    }();
    return *dir;
}

/// Replaces the file at `path` with `size` bytes of `data`.
inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
    FILE *fp = std::fopen(path.c_str(), "we");
    if (fp == nullptr) {
        std::abort();
    }
    if (size != 0 && std::fwrite(data, 1, size, fp) != size) {
        std::abort();
    }
    std::fclose(fp);
}

}  // namespace fuzz
