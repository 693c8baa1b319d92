// Whether the path (I_T nexus) a disc was opened through is registered, without changing
// anything: READ KEYS and READ RESERVATION cannot tell, since a key listed on the disc may have
// been registered through another nexus of this host.
#pragma once

#include "transport/device.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/reply.h"
#include "vocabulary/settings.h"

namespace vorl {

/// What the probe found.
enum class nexus_registration_t {
    /// This nexus holds a registration.
    registered,
    /// The device answered that this nexus holds none: its writes fail under a registrants-only
    /// reservation, and a pre-empt or release through it is refused.
    unregistered,
    /// No usable answer (within the reissue budget of the run); the last reply says why.
    unknown,
    /// Not asked: a multipath map, whose paths the library registers together (see the
    /// implementation).
    not_probed,
};

/// The probe's finding, and the reply it was made from.
struct nexus_probe_t {
    nexus_registration_t registration = nexus_registration_t::unknown;
    pr_reply_t reply{};
};

/// Probes the open `device`'s nexus with one PERSISTENT RESERVE OUT: REGISTER with reservation
/// key 0 and service action key 0. Reissued as the run's policy says, except that both
/// answers that carry the finding (GOOD and RESERVATION CONFLICT) end it. With `key`, a
/// transport that reads a path's registration from its registrants (NVMe) answers instead
/// whether this path is registered under that key, from the report it has just read when it
/// has one.
nexus_probe_t pgr3_probe_nexus(const settings_t &settings, disk_device_t &device,
                               const pgr3_key_t *key = nullptr);

/// Name of a finding for messages: "registered", "not registered", "unknown", "not probed".
const char *nexus_registration_name(nexus_registration_t registration);

}  // namespace vorl
