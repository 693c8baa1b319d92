// The nexus registration probe.
//
// SPC-4 (5.14.7, REGISTER): from an I_T nexus that holds no registration, REGISTER with a zero
// RESERVATION KEY and a zero SERVICE ACTION RESERVATION KEY completes with GOOD and does nothing
// (no registration, no generation counted); from a registered nexus the RESERVATION KEY must
// equal the registered key, which is never zero, so the device answers RESERVATION CONFLICT and
// again changes nothing. The kernel's target (LIO) implements exactly this. So one command tells
// the two apart and leaves every state as it was. The other ways were weighed:
// - READ FULL STATUS lists registrations with their transport ids, but telling which one is
//   this nexus needs the initiator port's transport id, which the block layer does not expose
//   for every transport (iSCSI session ids change on re-login, tcm_loop and FC differ), and not
//   every target implements the service action;
// - a WRITE with transfer length 0 is checked against the reservation by the device but is a
//   data command: targets may complete it early without the check, and it is not a command the
//   watchdog should send every second to a disc it does not own.
// PERSISTENT RESERVE OUT is allowed from every nexus under every reservation type, so the
// probe's answer does not depend on who holds the disc.
//
// Through the multipath library the probe is not sent: the library refuses a REGISTER whose keys
// are both other than the map's configured reservation_key, and where it sends one it sends it
// to every path of the map and answers for them together, so it could not tell which path is
// unregistered. For a map the library registers each path when vorl registers (REGISTER AND
// IGNORE EXISTING KEY goes to every path), and multipathd registers a path that comes back.
//
// NVMe registrations belong to the host identifier a controller was connected with, and a
// Reservation Report names each registrant's host identifier and key: the transport tells this
// path's registration from the report it read for the holder or the keys, with the controller's
// host identifier, asked once a run per controller. Nothing more is sent for a held namespace.
#include "ops/nexus_probe.h"

#include "transport/device_transport.h"
#include "transport/reservation_transport.h"
#include "vocabulary/log.h"

namespace vorl {

namespace {

/// The finding of a transport that reads it (read_path_registration), reissued as the run's
/// policy says.
nexus_probe_t read_registration(const settings_t &settings, reservation_transport &transport,
                                const pgr3_key_t &key) {
    const reissue_policy_t policy = reissue_policy(settings);
    bool registered = false;
    nexus_probe_t probe;
    probe.reply = reissue_command(policy, 0x5f, [&](uint32_t timeout_ms) {
        return transport.read_path_registration(key, registered, timeout_ms);
    });
    if (probe.reply.outcome != pr_outcome_t::good) {
        probe.registration = nexus_registration_t::unknown;
    } else {
        probe.registration =
            registered ? nexus_registration_t::registered : nexus_registration_t::unregistered;
    }
    return probe;
}

}  // namespace

nexus_probe_t pgr3_probe_nexus(const settings_t &settings, disk_device_t &device,
                               const pgr3_key_t *key) {
    nexus_probe_t probe;
    if (device.multipath) {
        probe.registration = nexus_registration_t::not_probed;
        return probe;
    }
    reservation_transport &transport = device_transport(settings, device);
    if (key != nullptr && transport.reads_path_registration()) {
        probe = read_registration(settings, transport, *key);
        VORL_DEBUG(1, "Path registration of [%s]: %s (%s)\n", device.path.c_str(),
                   nexus_registration_name(probe.registration), probe.reply.detail);
        return probe;
    }
    const reissue_policy_t policy = reissue_policy(settings);
    bool conflict = false;
    // RESERVATION CONFLICT is one of the two answers, not a refusal to reissue: it is passed to
    // the reissue loop as good, and told apart by `conflict`.
    const pr_reply_t reply = reissue_command(policy, 0x5f, [&](uint32_t timeout_ms) {
        prout_params_t params{};
        params.action = PR_OUT_REGISTER;
        pr_reply_t attempt = transport.reserve_out(params, timeout_ms);
        conflict = attempt.outcome == pr_outcome_t::reservation_conflict;
        if (conflict) {
            attempt.outcome = pr_outcome_t::good;
        }
        return attempt;
    });
    probe.reply = reply;
    if (reply.outcome != pr_outcome_t::good) {
        probe.registration = nexus_registration_t::unknown;
    } else {
        probe.registration =
            conflict ? nexus_registration_t::registered : nexus_registration_t::unregistered;
        probe.reply.outcome = conflict ? pr_outcome_t::reservation_conflict : pr_outcome_t::good;
    }
    VORL_DEBUG(1, "Nexus probe of [%s]: %s (%s)\n", device.path.c_str(),
               nexus_registration_name(probe.registration), reply.detail);
    return probe;
}

const char *nexus_registration_name(nexus_registration_t registration) {
    switch (registration) {
        case nexus_registration_t::registered:
            return "registered";
        case nexus_registration_t::unregistered:
            return "not registered";
        case nexus_registration_t::unknown:
            return "unknown";
        case nexus_registration_t::not_probed:
            return "not probed";
    }
    return "unknown";
}

}  // namespace vorl
