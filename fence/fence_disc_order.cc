// The order in which every node takes the shared discs: by each disc's identity, which is the
// same from every host, never by its path, which is not.
#include "fence_disc_order.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "fence_text.h"

namespace fence {

namespace {

/// An identity file is one short line; more than this is not one.
constexpr std::streamsize kIdentityLimit = 512;

/// The contents of a small sysfs file; nullopt when it cannot be opened.
std::optional<std::string> read_small_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string text(static_cast<size_t>(kIdentityLimit), '\0');
    in.read(text.data(), kIdentityLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<std::string> canonical_identity(std::string_view raw) {
    while (!raw.empty() && (raw.back() == '\0' || raw.back() == '\n' || raw.back() == ' ' ||
                            raw.back() == '\t' || raw.back() == '\r')) {
        raw.remove_suffix(1);
    }
    while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t')) {
        raw.remove_prefix(1);
    }
    std::string text;
    std::transform(raw.begin(), raw.end(), std::back_inserter(text), lower);
    // The multipath tools name a map after the designator with its type as the first digit
    // (3 NAA, 2 EUI-64); the kernel names a SCSI disc's "naa." and "eui.".
    if (text.starts_with("mpath-3")) {
        text = "naa." + text.substr(7);
    } else if (text.starts_with("mpath-2")) {
        text = "eui." + text.substr(7);
    } else if (text.starts_with("mpath-")) {
        text = text.substr(6);
    }
    if (text.empty() || text == "naa." || text == "eui.") {
        return std::nullopt;
    }
    return text;
}

std::optional<std::string> identity_from_sysfs(const std::string &sysfs_root, unsigned major,
                                               unsigned minor, std::string *error) {
    const std::string base =
        sysfs_root + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    std::optional<std::string> raw = read_small_file(base + "/dm/uuid");
    if (raw) {
        if (!raw->starts_with("mpath-")) {
            *error = "a device-mapper device that is not a multipath map";
            return std::nullopt;
        }
    } else {
        raw = read_small_file(base + "/wwid");
    }
    if (!raw) {
        raw = read_small_file(base + "/device/wwid");
    }
    std::optional<std::string> identity;
    if (raw) {
        identity = canonical_identity(*raw);
    }
    if (!identity) {
        *error = "no identity (WWID) in " + base;
    }
    return identity;
}

std::optional<std::string> sysfs_identity_reader_t::identity(const std::string &path,
                                                             std::string *error) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISBLK(st.st_mode)) {
        *error = "not a block device";
        return std::nullopt;
    }
    return identity_from_sysfs(sysfs_root_, major(st.st_rdev), minor(st.st_rdev), error);
}

std::optional<std::vector<std::string>> discs_in_take_order(const std::vector<std::string> &discs,
                                                            disc_identity_reader_t &reader,
                                                            std::string *error) {
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const std::string &disc : discs) {
        std::string why;
        const std::optional<std::string> identity = reader.identity(disc, &why);
        if (!identity) {
            *error = cat({"cannot learn the identity of ", disc, ": ", why});
            return std::nullopt;
        }
        keyed.emplace_back(*identity, disc);
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    ordered.reserve(keyed.size());
    for (auto &entry : keyed) {
        ordered.push_back(std::move(entry.second));
    }
    return ordered;
}

}  // namespace fence
