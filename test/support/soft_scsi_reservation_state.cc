// The software target's persistent-reservation state: registrations, the reservation, pending
// unit attentions and the INQUIRY identification, as read and set by tests and commands.
#include <cstddef>

#include "soft_scsi_target.h"
#include "soft_scsi_target_internal.h"

namespace vorl {

namespace soft_scsi {

// Registrations sit in a vector in order of arrival, and lookups by nexus go through this search,
// where -1 means not registered. The reservation is kept apart from them in `reserved_`,
// `holder_nexus_`, `type_` and `scope_`, so unregister_index has to reconcile the two when a
// registration goes. Unit attentions wait in one queue per path until report_unit_attention takes
// them, one per command. Nothing here locks `mutex_`: on the command path handle already holds it.
int soft_scsi_target::find_registration(int nexus) const {
    for (size_t i = 0; i < registrations_.size(); ++i) {
        if (registrations_[i].nexus == nexus) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<pgr3_key_t> soft_scsi_target::registration(int nexus) const {
    const int i = find_registration(nexus);
    if (i < 0) {
        return std::nullopt;
    }
    return registrations_[static_cast<size_t>(i)].key;
}

std::vector<pgr3_key_t> soft_scsi_target::registered_keys() const {
    std::vector<pgr3_key_t> keys;
    for (const auto &r : registrations_) {
        keys.push_back(r.key);
    }
    return keys;
}

bool soft_scsi_target::all_registrants_type() const {
    return type_ == kTypeWEAR || type_ == kTypeEAAR;
}

std::optional<int> soft_scsi_target::holder() const {
    if (!reserved_) {
        return std::nullopt;
    }
    return holder_nexus_;
}

bool soft_scsi_target::is_holder(int nexus) const {
    if (!reserved_) {
        return false;
    }
    // Here `holder_nexus_` alone does not decide: with nexuses 0 and 1 registered and 0 recorded
    // as holder, 1 is a holder too.
    if (all_registrants_type()) {
        return find_registration(nexus) >= 0;
    }
    return holder_nexus_ == nexus;
}

std::optional<pgr3_key_t> soft_scsi_target::holder_key() const {
    if (!reserved_) {
        return std::nullopt;
    }
    if (all_registrants_type() && all_registrants_key_zero_) {
        return pgr3_key_t{};
    }
    // The zero fallback covers a recorded holder without a registration, which unregister_index
    // can leave behind when `release_if_holder` is false.
    return registration(holder_nexus_).value_or(pgr3_key_t{});
}

std::vector<sense_t> soft_scsi_target::pending_unit_attentions(int nexus) const {
    return pending_ua_.at(static_cast<size_t>(nexus));
}

void soft_scsi_target::set_registration(int nexus, const pgr3_key_t &key) {
    const int i = find_registration(nexus);
    if (i >= 0) {
        // Replacing the key in place keeps the nexus's position in READ KEYS order.
        registrations_[static_cast<size_t>(i)].key = key;
    } else {
        registrations_.push_back({nexus, key});
    }
    ++generation_;
}

void soft_scsi_target::set_reservation(int nexus, uint8_t type, uint8_t scope) {
    // Checked before any field is written, so a throw leaves an existing reservation untouched.
    if (find_registration(nexus) < 0) {
        throw std::logic_error("set_reservation: the nexus is not registered");
    }
    reserved_ = true;
    holder_nexus_ = nexus;
    type_ = type;
    scope_ = scope;
}

void soft_scsi_target::queue_ua(int nexus, uint8_t asc, uint8_t ascq) {
    // The 0x70 is provisional: report_unit_attention sets the response code when it delivers the
    // sense. A nexus without a path throws std::out_of_range.
    pending_ua_.at(static_cast<size_t>(nexus)).push_back({kUnitAttention, asc, ascq, 0x70});
}

void soft_scsi_target::raise_unit_attention(int nexus, uint8_t asc, uint8_t ascq) {
    if (nexus >= 0) {
        queue_ua(nexus, asc, ascq);
        return;
    }
    for (int i = 0; i < path_count(); ++i) {
        queue_ua(i, asc, ascq);
    }
}

void soft_scsi_target::clear_unit_attentions() {
    for (auto &queue : pending_ua_) {
        queue.clear();
    }
}

void soft_scsi_target::set_inquiry(const std::string &vendor, const std::string &product,
                                   const std::string &revision) {
    vendor_ = padded(vendor, 8);
    product_ = padded(product, 16);
    revision_ = padded(revision, 4);
}

void soft_scsi_target::release_reservation() {
    reserved_ = false;
    holder_nexus_ = -1;
    type_ = 0;
    scope_ = 0;
}

void soft_scsi_target::unregister_index(size_t index, bool release_if_holder) {
    // Copied first, because the erase shifts later entries into this index.
    const int nexus = registrations_[index].nexus;
    registrations_.erase(registrations_.begin() + static_cast<std::ptrdiff_t>(index));
    if (!reserved_ || !release_if_holder) {
        return;
    }
    if (all_registrants_type()) {
        // An all-registrants reservation lasts while any registration is left.
        if (registrations_.empty()) {
            release_reservation();
        } else if (holder_nexus_ == nexus) {
            // With nexuses 0, 1 and 2 registered and 0 the holder, removing 0 passes the role to
            // 1.
            holder_nexus_ = registrations_.front().nexus;
        }
        return;
    }
    if (holder_nexus_ == nexus) {
        // Read before release_reservation, which zeroes `type_`.
        const bool registrants_only = type_ == kTypeWERO || type_ == kTypeEARO;
        release_reservation();
        if (registrants_only) {
            // The departing nexus is already erased, so only the remaining registrants are
            // notified.
            for (const auto &r : registrations_) {
                queue_ua(r.nexus, kAscReservations, kAscqReservationsReleased);
            }
        }
    }
}

}  // namespace soft_scsi

}  // namespace vorl
