// The directory and last component of a path, as the file helpers use them.
#pragma once

#include <string>
#include <string_view>

namespace kvn3 {

/// The directory part of `path`: "." when it has none, "/" for a file in the root.
std::string parent_dir(std::string_view path);

/// The last component of `path` (all of it when it has no "/").
std::string base_name(std::string_view path);

}  // namespace kvn3
