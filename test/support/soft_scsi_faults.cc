// The software target's fault injection: faults as tests add them, and how they change an answer.
#include <thread>

#include "soft_scsi_target.h"
#include "soft_scsi_target_internal.h"

namespace vorl {

namespace soft_scsi {

// Keeps a list of faults in the order tests add them and applies them to replies. Faults fall into
// two groups: a deciding fault settles the outcome by itself, and find_deciding_fault() picks the
// first that matches, while the data faults (false length, truncation, sense on completion) rework
// a reply and may add up on one command. Each fault carries a repeat count; one that reaches zero
// stays in the list but is passed over until clear_faults() empties it.
soft_scsi_target::fault_t soft_scsi_target::make_fault(fault_kind_t kind, int times,
                                                       match_t match) {
    fault_t f;
    f.kind = kind;
    f.times = times;
    f.match = match;
    return f;
}

void soft_scsi_target::fail_request(int error, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::request_error, times, match);
    f.error = error;
    faults_.push_back(f);
}

void soft_scsi_target::unit_attention(int times, match_t match, uint8_t asc, uint8_t ascq,
                                      uint8_t response_code) {
    // A unit attention is stored as a check condition with that sense key, so both share one path
    // when applied; the sense length keeps its default.
    fault_t f = make_fault(fault_kind_t::check_condition, times, match);
    f.sense = {kUnitAttention, asc, ascq, response_code};
    faults_.push_back(f);
}

void soft_scsi_target::check_condition(sense_t sense, int times, match_t match, int sense_len) {
    fault_t f = make_fault(fault_kind_t::check_condition, times, match);
    f.sense = sense;
    f.sense_len = sense_len;
    faults_.push_back(f);
}

void soft_scsi_target::reply_status(uint8_t status, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::status, times, match);
    f.status = status;
    faults_.push_back(f);
}

void soft_scsi_target::canned_reply(std::vector<uint8_t> data, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::canned, times, match);
    f.data = std::move(data);
    faults_.push_back(f);
}

void soft_scsi_target::truncate_reply(uint32_t max_bytes, int times, match_t match,
                                      std::optional<uint8_t> fill_rest) {
    fault_t f = make_fault(fault_kind_t::truncate, times, match);
    // `value` is shared between kinds: a byte limit here, the false length or the host status
    // elsewhere. Read it only after looking at `kind`.
    f.value = max_bytes;
    f.fill = fill_rest;
    faults_.push_back(f);
}

void soft_scsi_target::lie_additional_length(uint32_t additional_length, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::lie_length, times, match);
    f.value = additional_length;
    faults_.push_back(f);
}

void soft_scsi_target::complete_with_sense(sense_t sense, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::completion_sense, times, match);
    f.sense = sense;
    faults_.push_back(f);
}

void soft_scsi_target::clear_faults() {
    faults_.clear();
}

void soft_scsi_target::host_error(uint16_t host_status, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::host_error, times, match);
    f.value = host_status;
    faults_.push_back(f);
}

void soft_scsi_target::hang(std::chrono::milliseconds duration, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::hang, times, match);
    f.duration = duration;
    faults_.push_back(f);
}

// Does not count the use; that is left to use_fault(). The pointer refers into `faults_`, so it
// must not be kept across a change of the list.
soft_scsi_target::fault_t *soft_scsi_target::find_deciding_fault(int nexus,
                                                                 const std::vector<uint8_t> &cdb) {
    for (auto &f : faults_) {
        // These three kinds belong to apply_data_faults(). Returning one here would hide a
        // deciding fault added after it.
        const bool deciding = f.kind != fault_kind_t::truncate &&
                              f.kind != fault_kind_t::lie_length &&
                              f.kind != fault_kind_t::completion_sense;
        if (deciding && f.times != 0 && matches(f.match, nexus, cdb)) {
            return &f;
        }
    }
    return nullptr;
}

void soft_scsi_target::use_fault(fault_t &fault) {
    // A count of 2 goes to 1 and then 0, where the fault is spent; a negative count is left as it
    // is and so never wears off.
    if (fault.times > 0) {
        --fault.times;
    }
}

// Expects `lock` to be held and returns with it held, but a hang opens it in between, so state
// read before the call may have changed after it.
void soft_scsi_target::apply_deciding_fault(const fault_t &fault, reply_t &reply,
                                            std::unique_lock<std::mutex> &lock) {
    switch (fault.kind) {
        case fault_kind_t::host_error:
            reply.host_status = static_cast<uint16_t>(fault.value);
            break;
        case fault_kind_t::hang: {
            // The fault may move while the lock is open: only its copy is used.
            const std::chrono::milliseconds duration = fault.duration;
            // Sleeping with the mutex held would stall the other threads that need it for the
            // whole hang.
            lock.unlock();
            std::this_thread::sleep_for(duration);
            lock.lock();
            // The command ends as a host timeout however short the sleep was.
            reply.host_status = kDidTimeOut;
            break;
        }
        case fault_kind_t::check_condition:
            reply.status = kCheckCondition;
            reply.sense = fault.sense;
            reply.sense_len = fault.sense_len;
            break;
        case fault_kind_t::status:
            reply.status = fault.status;
            break;
        case fault_kind_t::canned:
            reply.data_in = fault.data;
            break;
        default:
            break;
    }
}

void soft_scsi_target::apply_data_faults(int nexus, const std::vector<uint8_t> &cdb,
                                         reply_t &reply) {
    // No early exit: every matching data fault acts on the same reply, in list order, and each
    // uses up one count.
    for (auto &f : faults_) {
        if (f.times == 0 || !matches(f.match, nexus, cdb)) {
            continue;
        }
        if (f.kind == fault_kind_t::lie_length) {
            use_fault(f);
            // A shorter or empty answer is padded with zeros so that bytes 4 to 7 exist to hold
            // the length.
            if (reply.data_in.size() < 8) {
                reply.data_in.resize(8, 0);
            }
            for (int i = 0; i < 4; ++i) {
                // Big-endian, highest byte first: 0x00000118 is written as 00 00 01 18.
                reply.data_in[4 + static_cast<size_t>(i)] =
                    static_cast<uint8_t>(f.value >> (24 - 8 * i));
            }
        } else if (f.kind == fault_kind_t::truncate) {
            use_fault(f);
            // With several truncations the smallest limit wins (100 and 40 deliver 40), but the
            // fill comes from the last one applied. The data itself is not shortened.
            reply.deliver = std::min(reply.deliver, f.value);
            reply.fill = f.fill;
        } else if (f.kind == fault_kind_t::completion_sense && reply.executed) {
            use_fault(f);
            reply.status = kCheckCondition;
            reply.sense = f.sense;
        }
    }
}

}  // namespace soft_scsi

}  // namespace vorl
