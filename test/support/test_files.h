// Whole-file reads and writes for tests.
#pragma once

#include <string>

/// The bytes of `path` (empty when it cannot be read).
std::string read_file(const std::string &path);
/// Replaces the content of `path` with `text`.
void write_file(const std::string &path, const std::string &text);
