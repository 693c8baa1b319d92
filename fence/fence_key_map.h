// The node-to-key map of the agent and the reservation key texts it accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fence {

/// One node of the map and its reservation key as 16 lower-case hexadecimal digits.
struct node_key_t {
    std::string node;
    std::string key;
};

/// A key given as 16 hexadecimal digits (optionally after "0x") or as eight colon-separated
/// pairs, as 16 lower-case digits; nullopt for any other text and for the all-zero key.
std::optional<std::string> normalise_key(std::string_view text);

/// Reads "node=key" entries separated by commas, semicolons or white space. On a malformed
/// entry, a bad key or a node named twice, returns nullopt and says why in `*error`.
std::optional<std::vector<node_key_t>> parse_key_map(std::string_view text, std::string *error);

/// The key of `node` in `map`, or nullopt.
std::optional<std::string> key_of_node(const std::vector<node_key_t> &map, std::string_view node);

}  // namespace fence
