// The software target's device server: INQUIRY and PERSISTENT RESERVE IN, and the dispatch of
// every command it implements.
#include <algorithm>

#include "soft_scsi_target.h"
#include "soft_scsi_target_internal.h"

namespace vorl {

namespace soft_scsi {

// Runs one command against the target's state and leaves the outcome in `reply`. The opcode picks
// the handler: TEST UNIT READY needs no work, INQUIRY and PERSISTENT RESERVE IN build data from
// the members, and PERSISTENT RESERVE OUT goes to execute_prout(). A command counts as executed
// until a refusal clears the flag, which the completion-sense fault relies on. Both data handlers
// build their full answer first and cut it to the allocation length last.
void soft_scsi_target::execute(int nexus, const std::vector<uint8_t> &cdb,
                               const std::vector<uint8_t> &data_out, reply_t &reply) {
    reply.executed = true;
    switch (cdb[0]) {
        case kTestUnitReady:
            return;
        case kInquiry:
            execute_inquiry(cdb, reply);
            return;
        case kPersistentReserveIn:
            execute_prin(nexus, cdb, reply);
            return;
        case kPersistentReserveOut:
            execute_prout(nexus, cdb, data_out, reply);
            return;
        default:
            reply.executed = false;
            illegal(descriptor_sense_, kAscInvalidOpcode, 0, reply.status, reply.sense);
            return;
    }
}

void soft_scsi_target::execute_inquiry(const std::vector<uint8_t> &cdb, reply_t &reply) {
    // A page code without the EVPD bit is refused too, so only the standard data is left to build.
    if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) {
        // Vital product data pages are not modelled.
        illegal(descriptor_sense_, kAscInvalidFieldInCdb, 0, reply.status, reply.sense);
        reply.executed = false;
        return;
    }
    std::vector<uint8_t> data(kInquiryLength, 0);
    data[0] = 0x00;  // direct-access block device
    data[2] = 0x06;  // SPC-4
    data[3] = 0x12;  // HISUP, response data format 2
    data[4] = static_cast<uint8_t>(kInquiryLength - 5);
    data[7] = 0x02;  // CMDQUE
    // The offsets leave 8 bytes for the vendor and 16 for the product; a longer text would run
    // into the next field.
    std::copy(vendor_.begin(), vendor_.end(), data.begin() + 8);
    std::copy(product_.begin(), product_.end(), data.begin() + 16);
    std::copy(revision_.begin(), revision_.end(), data.begin() + 32);
    const size_t allocation = (static_cast<size_t>(cdb[3]) << 8) | cdb[4];
    // An allocation length of 0 is no error here; it just leaves no data.
    data.resize(std::min(data.size(), allocation));
    reply.data_in = std::move(data);
}

void soft_scsi_target::execute_prin(int nexus, const std::vector<uint8_t> &cdb, reply_t &reply) {
    (void)nexus;
    if (cdb.size() < 10) {
        illegal(descriptor_sense_, kAscInvalidFieldInCdb, 0, reply.status, reply.sense);
        reply.executed = false;
        return;
    }
    const uint8_t action = cdb[1] & 0x1f;
    std::vector<uint8_t> data;
    switch (action) {
        case 0:  // READ KEYS
            put_be32(data, generation_);
            // Counts the bytes after the 8-byte header: three registrations give 24. The cut at
            // the end does not alter it, so an allocation length of 8 still tells the initiator
            // how much there is.
            put_be32(data, static_cast<uint32_t>(8 * registrations_.size()));
            for (const auto &r : registrations_) {
                data.insert(data.end(), r.key.begin(), r.key.end());
            }
            break;
        case 1:  // READ RESERVATION
            put_be32(data, generation_);
            put_be32(data, reserved_ ? 16 : 0);
            if (reserved_) {
                // When no holder key is available the zero key is reported.
                const pgr3_key_t key = holder_key().value_or(pgr3_key_t{});
                data.insert(data.end(), key.begin(), key.end());
                data.insert(data.end(), 4, 0);  // obsolete
                data.push_back(0);              // reserved
                // Scope in the high nibble, type in the low: scope 0 with type 5 gives 0x05.
                data.push_back(static_cast<uint8_t>((scope_ << 4) | (type_ & 0x0f)));
                data.insert(data.end(), 2, 0);  // obsolete
            }
            break;
        case 2:  // REPORT CAPABILITIES
            data = {0x00,
                    0x08,
                    0x01 /* PTPL_C */,
                    static_cast<uint8_t>(0x80 | (aptpl_ ? 1 : 0)),
                    0xea /* WEAR EARO WERO EA WE */,
                    0x01 /* EAAR */,
                    0x00,
                    0x00};
            break;
        default:
            illegal(descriptor_sense_, kAscInvalidFieldInCdb, 0, reply.status, reply.sense);
            reply.executed = false;
            return;
    }
    const size_t allocation = (static_cast<size_t>(cdb[7]) << 8) | cdb[8];
    data.resize(std::min(data.size(), allocation));
    reply.data_in = std::move(data);
}

}  // namespace soft_scsi

}  // namespace vorl
