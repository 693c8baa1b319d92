/*
 * Moves whole files between disk and strings or lines, finds a descriptor's path, and ties a
 * temporary directory to an object's lifetime.
 */
#include "test_files.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorl {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    // A final line feed adds no empty line: "a\nb\n" and "a\nb" both give two lines.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

void write_lines(const std::string &path, const std::vector<std::string> &lines) {
    std::ofstream out(path, std::ios::trunc);
    for (const std::string &line : lines) {
        out << line << '\n';
    }
}

std::string fd_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    // readlink writes no terminating zero, so n alone sets the string's length.
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n < 0 ? std::string{} : std::string(target, static_cast<size_t>(n));
}

TempDir::TempDir(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern then holds the real name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory from " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // With the error code, a failed removal does not throw, which in a destructor would end the
    // program.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace vorl
