// Settings read from one load of the store, and the values kvncdb write refuses.
#include "kvncdb_settings.h"

#include <cerrno>

namespace kvncdb {

// Numbers pass through one parser on both sides: refused_value tests them before they are stored,
// and store_snapshot_t::number tests them again when they are read. read_snapshot loads the file
// once and lookups search that copy, so settings taken from one snapshot belong to the same state
// of the store. A bad or absent number gives a reader the setting's fallback, not an error.
std::string refused_value(std::string_view key, std::string_view value) {
    if (value.empty()) {
        // How a key is removed: the programs take an empty value as absent.
        return {};
    }
    if (const kvn3::store_number_t *setting = kvn3::find_store_number(key)) {
        uint32_t number = 0;
        if (kvn3::parse_store_number(*setting, value, &number) == kvn3::number_text_t::valid) {
            return {};
        }
        return std::string(key) + " takes a decimal number from " + std::to_string(setting->min) +
               " to " + std::to_string(setting->max) + " (digits only)";
    }
    // front() needs a character, which the empty check at the top guarantees.
    if (key == metrics_dir_key && value.front() != '/') {
        return std::string(key) + " takes an absolute directory path";
    }
    return {};
}

bool store_snapshot_t::value(std::string_view key, std::string *out) const {
    // The state comes first, so text from a failed load is not searched.
    return state == lookup_t::found && find_value(text, key, out);
}

uint32_t store_snapshot_t::number(const kvn3::store_number_t &setting, bool *invalid) const {
    std::string text_value;
    // An empty value is how a key is removed: absent, not invalid.
    const bool present = value(setting.key, &text_value) && !text_value.empty();
    const std::string_view view = text_value;
    uint32_t parsed = 0;
    const bool bad =
        present && kvn3::parse_store_number(setting, view, &parsed) != kvn3::number_text_t::valid;
    if (invalid != nullptr) {
        *invalid = bad;
    }
    // The text is passed on, not `parsed`: an invalid "12x" for assert_budget_ms yields its
    // fallback, 10000.
    return kvn3::store_number_or_fallback(setting, present ? &view : nullptr);
}

store_snapshot_t read_snapshot(const char *path) {
    store_snapshot_t snapshot;
    snapshot.error = load_store(path, &snapshot.text);
    // A missing store is no error, so `error` is cleared and stays nonzero only with
    // lookup_t::failed.
    if (snapshot.error == ENOENT) {
        snapshot.state = lookup_t::missing;
        snapshot.error = 0;
    } else {
        snapshot.state = snapshot.error == 0 ? lookup_t::found : lookup_t::failed;
    }
    return snapshot;
}

assert_limits_t read_assert_limits(const char *path) {
    const store_snapshot_t store = read_snapshot(path);
    assert_limits_t limits;
    limits.budget_ms = store.number(kvn3::assert_budget_ms);
    limits.command_timeout_ms = store.number(kvn3::assert_command_timeout_ms);
    return limits;
}

}  // namespace kvncdb
