// The order in which every node takes the shared discs: by each disc's identity, which is the
// same from every host, never by its path, which is not.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fence {

/// Learns the identity of a shared disc from its path.
class disc_identity_reader_t {
  public:
    virtual ~disc_identity_reader_t() = default;
    /// The disc's identity as `canonical_identity` gives it; nullopt with `*error` when it
    /// cannot be learnt.
    virtual std::optional<std::string> identity(const std::string &path, std::string *error) = 0;
};

/// The real reader: the block device the path names (stat), then under `sysfs_root`:
/// dev/block/MAJ:MIN/dm/uuid ("mpath-WWID", a multipath map), dev/block/MAJ:MIN/wwid (an
/// NVMe namespace) or dev/block/MAJ:MIN/device/wwid (a SCSI disc, the VPD page 0x83
/// designator as the kernel reads it).
class sysfs_identity_reader_t final : public disc_identity_reader_t {
  public:
    explicit sysfs_identity_reader_t(std::string sysfs_root = "/sys")
        : sysfs_root_(std::move(sysfs_root)) {}
    std::optional<std::string> identity(const std::string &path, std::string *error) override;

  private:
    std::string sysfs_root_;
};

/// The identity under `sysfs_root` of the block device MAJOR:MINOR (see sysfs_identity_reader_t).
std::optional<std::string> identity_from_sysfs(const std::string &sysfs_root, unsigned major,
                                               unsigned minor, std::string *error);

/// One text for one disc however it is reached: lower case, white space and NULs at the end
/// dropped, and a multipath map's "mpath-3HEX" (NAA) and "mpath-2HEX" (EUI-64) written as a
/// SCSI disc's "naa.HEX" and "eui.HEX"; nullopt for an empty identity.
std::optional<std::string> canonical_identity(std::string_view raw);

/// The discs sorted by identity (paths of one disc next to each other, in the given order);
/// nullopt with `*error` naming the disc whose identity cannot be learnt.
std::optional<std::vector<std::string>> discs_in_take_order(const std::vector<std::string> &discs,
                                                            disc_identity_reader_t &reader,
                                                            std::string *error);

}  // namespace fence
