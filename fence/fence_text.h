// Messages built from parts, in one allocation.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace fence {

/// The parts one after the other.
inline std::string cat(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    for (const std::string_view part : parts) {
        size += part.size();
    }
    std::string text;
    text.reserve(size);
    for (const std::string_view part : parts) {
        text.append(part);
    }
    return text;
}

}  // namespace fence
