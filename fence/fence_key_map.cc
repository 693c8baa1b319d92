// The node-to-key map of the agent and the reservation key texts it accepts.
#include "fence_key_map.h"

#include <array>
#include <cstdint>

#include "hex.h"

namespace fence {

namespace {

// Turns key texts into one normal form and builds the node-to-key map from them. parse_key_map
// cuts the text into entries, normalises each key, and checks the entry against those already
// accepted before adding it. A map it returns therefore has at least one node, no node twice and
// no key twice.
bool is_separator(char c) {
    return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::string> normalise_key(std::string_view text) {
    // Eight pairs and seven colons make 16 + 7 = 23 characters, so the length alone picks the
    // form.
    const bool colon_form = text.size() == 23;
    if (!colon_form && text.size() == 18 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (!colon_form && text.size() != 16) {
        return std::nullopt;
    }
    std::array<uint8_t, 8> key{};
    // All eight bytes must come out of the text, and at least one must be nonzero.
    if (kvn3::hex_to_bytes(text, key, colon_form ? ':' : '\0') != static_cast<int>(key.size()) ||
        key == std::array<uint8_t, 8>{}) {
        return std::nullopt;
    }
    // Writing the bytes back gives each key one spelling, so keys can be compared as strings.
    return kvn3::hex_from_bytes(key);
}

std::optional<std::vector<node_key_t>> parse_key_map(std::string_view text, std::string *error) {
    std::vector<node_key_t> map;
    size_t pos = 0;
    while (pos < text.size()) {
        if (is_separator(text[pos])) {
            ++pos;
            continue;
        }
        // Blanks end an entry too: "a = 01" yields the entry "a", which has no '=' and is refused.
        size_t end = pos;
        while (end < text.size() && !is_separator(text[end])) {
            ++end;
        }
        const std::string_view entry = text.substr(pos, end - pos);
        pos = end;
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            *error = "key_map entry \"" + std::string(entry) + "\" is not node=key";
            return std::nullopt;
        }
        const std::string_view node = entry.substr(0, equals);
        const std::optional<std::string> key = normalise_key(entry.substr(equals + 1));
        if (!key) {
            *error = "key_map entry \"" + std::string(entry) +
                     "\" has no valid key (16 hexadecimal digits, not all zero)";
            return std::nullopt;
        }
        // A repeated node is refused even when both entries carry the same key.
        if (key_of_node(map, node)) {
            *error = "key_map names node \"" + std::string(node) + "\" twice";
            return std::nullopt;
        }
        for (const node_key_t &other : map) {
            // Both sides are normalised, so "0x00000000000000FF" and "00000000000000ff" count as
            // the same key.
            if (other.key == *key) {
                // Fencing one of them would take the other's access too.
                *error = "key_map gives nodes \"" + other.node + "\" and \"" + std::string(node) +
                         "\" the same key";
                return std::nullopt;
            }
        }
        map.push_back({std::string(node), *key});
    }
    if (map.empty()) {
        *error = "key_map names no node";
        return std::nullopt;
    }
    return map;
}

// Names must match exactly, including case. The key is returned as a copy, so it does not depend
// on the map's lifetime.
std::optional<std::string> key_of_node(const std::vector<node_key_t> &map, std::string_view node) {
    for (const node_key_t &entry : map) {
        if (entry.node == node) {
            return entry.key;
        }
    }
    return std::nullopt;
}

}  // namespace fence
