// The software target's PERSISTENT RESERVE OUT: the service actions and the reservation state
// machine they drive (register, reserve, release, clear, preempt).
#include <algorithm>

#include "soft_scsi_target.h"
#include "soft_scsi_target_internal.h"

namespace vorl {

namespace soft_scsi {

// Carries out PERSISTENT RESERVE OUT on the registrations, the reservation and the generation
// counter. execute_prout() checks the parameter list, unpacks it with the sender's registration
// into one prout_command_t, and hands that to the service action. Every action tests its
// conditions before changing state, so a refused or conflicting command leaves no trace.
// Registering, clearing and preempting advance the generation; reserving and releasing do not.
// Other nexuses learn what they lost through queued unit attentions.
void soft_scsi_target::refuse_command(reply_t &reply, uint8_t asc, uint8_t ascq) const {
    illegal(descriptor_sense_, asc, ascq, reply.status, reply.sense);
    reply.executed = false;
}

void soft_scsi_target::reservation_conflict(reply_t &reply) {
    reply.status = kReservationConflict;
    reply.executed = false;
}

// Overwrites whatever reservation stood before and checks nothing: callers have already validated
// scope and type, and they advance the generation themselves where needed.
void soft_scsi_target::take_reservation(int nexus, uint8_t type, uint8_t scope) {
    reserved_ = true;
    holder_nexus_ = nexus;
    type_ = type;
    scope_ = scope;
}

// Walks the registrations as they stand at the call, so its place matters: a nexus removed
// beforehand is not told.
void soft_scsi_target::notify_other_registrants(int nexus, uint8_t ascq) {
    for (const auto &r : registrations_) {
        if (r.nexus != nexus) {
            queue_ua(r.nexus, kAscReservations, ascq);
        }
    }
}

void soft_scsi_target::execute_prout(int nexus, const std::vector<uint8_t> &cdb,
                                     const std::vector<uint8_t> &data_out, reply_t &reply) {
    if (cdb.size() < 10) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    const uint32_t list_length = (static_cast<uint32_t>(cdb[5]) << 24) |
                                 (static_cast<uint32_t>(cdb[6]) << 16) |
                                 (static_cast<uint32_t>(cdb[7]) << 8) | cdb[8];
    // Both the announced length and the bytes really supplied must reach 24, since the keys and
    // the flags at byte 20 are read next.
    if (list_length != 24 || data_out.size() < 24) {
        refuse_command(reply, kAscParameterListLength, 0);
        return;
    }
    const uint8_t flags = data_out[20];
    if ((flags & 0x08) != 0) {
        // SPEC_I_PT: other initiator ports cannot be named on this unit.
        refuse_command(reply, kAscParameterList, 0);
        return;
    }
    prout_command_t command;
    command.nexus = nexus;
    command.action = cdb[1] & 0x1f;
    command.scope = static_cast<uint8_t>(cdb[2] >> 4);
    command.type = cdb[2] & 0x0f;
    command.key = key_at(data_out, 0);
    command.sa_key = key_at(data_out, 8);
    command.aptpl = (flags & 0x01) != 0;
    command.index = find_registration(nexus);
    // False for an unregistered nexus, whose negative index must not be used as a subscript.
    command.key_matches =
        command.index >= 0 && registrations_[static_cast<size_t>(command.index)].key == command.key;

    switch (command.action) {
        case 0:  // REGISTER
        case 6:  // REGISTER AND IGNORE EXISTING KEY
            prout_register(command, reply);
            return;
        case 1:
            prout_reserve(command, reply);
            return;
        case 2:
            prout_release(command, reply);
            return;
        case 3:
            prout_clear(command, reply);
            return;
        case 4:  // PREEMPT
        case 5:  // PREEMPT AND ABORT (no task set is modelled, so both act alike)
            // Checked here for both actions, because nothing in prout_preempt() or the functions
            // below it looks at the sender's own key.
            if (!command.key_matches) {
                reservation_conflict(reply);
                return;
            }
            prout_preempt(command, reply);
            return;
        default:
            refuse_command(reply, kAscInvalidFieldInCdb, 0);
            return;
    }
}

void soft_scsi_target::prout_register(const prout_command_t &command, reply_t &reply) {
    const bool ignore_existing = command.action == 6;
    if (command.index < 0) {
        // A nexus without a registration has no key to quote, so plain REGISTER accepts only zero;
        // action 6 skips the test.
        if (!ignore_existing && !is_zero(command.key)) {
            reservation_conflict(reply);
            return;
        }
        // Registering the zero key without being registered succeeds and changes nothing, not even
        // the generation.
        if (!is_zero(command.sa_key)) {
            registrations_.push_back({command.nexus, command.sa_key});
            aptpl_ = command.aptpl;
            ++generation_;
        }
        return;
    }
    if (!ignore_existing && !command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    // For a registered nexus a zero service action key means unregister; the APTPL setting is then
    // left alone.
    if (is_zero(command.sa_key)) {
        unregister_index(static_cast<size_t>(command.index), true);
    } else {
        registrations_[static_cast<size_t>(command.index)].key = command.sa_key;
        aptpl_ = command.aptpl;
    }
    // Counts even when the new key equals the old one.
    ++generation_;
}

void soft_scsi_target::prout_reserve(const prout_command_t &command, reply_t &reply) {
    if (!command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    // Tested after the key, so an unregistered nexus gets a conflict even if its type is invalid
    // as well.
    if (command.scope != 0 || !valid_type(command.type)) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    if (!reserved_) {
        take_reservation(command.nexus, command.type, command.scope);
        return;
    }
    // A holder repeating its own reservation with the same type and scope gets success and nothing
    // changes; asking for another type is a conflict, even for the holder.
    if (!is_holder(command.nexus) || type_ != command.type || scope_ != command.scope) {
        reservation_conflict(reply);
    }
}

void soft_scsi_target::prout_release(const prout_command_t &command, reply_t &reply) {
    if (!command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    if (!is_holder(command.nexus)) {
        return;  // no reservation, or held by another: nothing to do
    }
    if (type_ != command.type || scope_ != command.scope) {
        refuse_command(reply, kAscParameterList, kAscqInvalidRelease);
        return;
    }
    // Done while `type_` still describes the reservation being given up. With the other types the
    // registrants are not notified.
    if (type_ == kTypeWERO || type_ == kTypeEARO || all_registrants_type()) {
        notify_other_registrants(command.nexus, kAscqReservationsReleased);
    }
    release_reservation();
}

void soft_scsi_target::prout_clear(const prout_command_t &command, reply_t &reply) {
    if (!command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    // Has to come before the list is cleared, or there would be nobody left to notify.
    notify_other_registrants(command.nexus, kAscqReservationsPreempted);
    registrations_.clear();
    release_reservation();
    ++generation_;
}

void soft_scsi_target::prout_preempt(const prout_command_t &command, reply_t &reply) {
    if (!reserved_) {
        preempt_registrations(command, reply);
        return;
    }
    if (all_registrants_type()) {
        // A non-zero key only removes registrations; zero takes the reservation from them all.
        if (!is_zero(command.sa_key)) {
            preempt_registrations(command, reply);
        } else {
            preempt_all_registrants(command, reply);
        }
        return;
    }
    // With a single holder the zero key names no registrant, so it is refused as a bad parameter.
    if (is_zero(command.sa_key)) {
        refuse_command(reply, kAscParameterList, 0);
        return;
    }
    // A holder without a registration yields the zero key. The service action key is non-zero by
    // now, so the two cannot match and only registrations are preempted.
    const pgr3_key_t holder = registration(holder_nexus_).value_or(pgr3_key_t{});
    if (command.sa_key != holder) {
        preempt_registrations(command, reply);
        return;
    }
    preempt_holder(command, reply);
}

// Removes every registration with the service action key except that of nexus `keep`. If nexus 0
// preempts a key shared by nexuses 1 and 2, both go and both get a unit attention.
void soft_scsi_target::remove_registrations_with_key(const prout_command_t &command, int keep) {
    std::vector<int> removed;
    std::erase_if(registrations_, [&](const registration_t &r) {
        if (r.key == command.sa_key && r.nexus != keep) {
            removed.push_back(r.nexus);
            return true;
        }
        return false;
    });
    for (int n : removed) {
        // The sender may have removed itself by naming its own key; it knows that and is not
        // notified.
        if (n != command.nexus) {
            queue_ua(n, kAscReservations, kAscqRegistrationsPreempted);
        }
    }
}

void soft_scsi_target::preempt_registrations(const prout_command_t &command, reply_t &reply) {
    // Without a reservation there is nothing for the zero key to take over. With one,
    // prout_preempt() sends the zero key elsewhere.
    if (is_zero(command.sa_key) && !reserved_) {
        refuse_command(reply, kAscParameterList, 0);
        return;
    }
    const bool any_with_key =
        std::any_of(registrations_.begin(), registrations_.end(),
                    [&](const registration_t &r) { return r.key == command.sa_key; });
    // A key nobody holds is a conflict, and the generation stays as it was.
    if (!any_with_key) {
        reservation_conflict(reply);
        return;
    }
    // -1 spares nobody, so a sender that names its own key loses its registration too.
    remove_registrations_with_key(command, -1);
    // An all-registrants reservation lasts as long as one registrant remains. For the other types
    // the holder's key differs from the one removed, so the holder needs no care here.
    if (reserved_ && all_registrants_type()) {
        if (registrations_.empty()) {
            release_reservation();
        } else if (find_registration(holder_nexus_) < 0) {
            // The recorded holder was removed, so the first remaining registrant stands in. With
            // nexus 0 as holder and nexuses 1 and 2 under another key, preempting nexus 0's key
            // makes nexus 1 the holder.
            holder_nexus_ = registrations_.front().nexus;
        }
    }
    ++generation_;
}

void soft_scsi_target::preempt_all_registrants(const prout_command_t &command, reply_t &reply) {
    if (command.scope != 0 || !valid_type(command.type)) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    std::vector<int> removed;
    // Selects by nexus and not by key: even a registrant sharing the sender's key is removed.
    std::erase_if(registrations_, [&](const registration_t &r) {
        if (r.nexus != command.nexus) {
            removed.push_back(r.nexus);
            return true;
        }
        return false;
    });
    for (int n : removed) {
        queue_ua(n, kAscReservations, kAscqRegistrationsPreempted);
    }
    take_reservation(command.nexus, command.type, command.scope);
    ++generation_;
}

void soft_scsi_target::preempt_holder(const prout_command_t &command, reply_t &reply) {
    if (command.scope != 0 || !valid_type(command.type)) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    // Compared before take_reservation() overwrites the old type and scope.
    const bool changes_reservation = type_ != command.type || scope_ != command.scope;
    // Keeping the sender lets a holder preempt its own key: it stays registered while other
    // nexuses with that key are dropped.
    remove_registrations_with_key(command, command.nexus);
    take_reservation(command.nexus, command.type, command.scope);
    // Reaches only the registrants still left; those just removed already have their own notice.
    // Taking over with the same type and scope is not announced to the rest.
    if (changes_reservation) {
        notify_other_registrants(command.nexus, kAscqReservationsReleased);
    }
    ++generation_;
}

}  // namespace soft_scsi

}  // namespace vorl
