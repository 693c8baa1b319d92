// The software target's SG_IO request adapter: takes a request header, runs the command and
// writes the reply header, sense and data back; and the request log.
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>

#include "soft_scsi_target.h"
#include "soft_scsi_target_internal.h"

namespace vorl {

namespace soft_scsi {

namespace {

// The errno SG_IO fails with for a header the driver does not take, 0 for one it does.
int header_error(const sg_io_hdr_t &hdr) {
    if (hdr.interface_id != 'S') {
        return ENOSYS;
    }
    if (hdr.cmdp == nullptr || hdr.cmd_len < 6 || hdr.cmd_len > 16) {
        return EMSGSIZE;
    }
    if (hdr.iovec_count != 0) {
        return EINVAL;
    }
    return 0;
}

// Writes the sense bytes into the caller's sense buffer, at most `mx_sb_len`; `sense_len`, when
// >= 0, is the count to write instead of the sense's own length (zero-padded).
void write_sense(sg_io_hdr_t &hdr, const sense_t &sense, int sense_len) {
    std::vector<uint8_t> bytes = sense_bytes(sense);
    size_t len = bytes.size();
    if (sense_len >= 0) {
        len = static_cast<size_t>(sense_len);
        bytes.resize(std::max(bytes.size(), len), 0);
    }
    len = std::min<size_t>(len, hdr.mx_sb_len);
    if (hdr.sbp != nullptr && len > 0) {
        std::memcpy(hdr.sbp, bytes.data(), len);
    }
    hdr.sb_len_wr = static_cast<unsigned char>(len);
    hdr.driver_status = kDriverSense;
}

// Delivers at most `deliver` bytes of `data` and reports the rest of the transfer as residual;
// `fill`, when set, overwrites the bytes not delivered.
void write_data_in(sg_io_hdr_t &hdr, const std::vector<uint8_t> &data, uint32_t deliver,
                   std::optional<uint8_t> fill) {
    const size_t n = std::min<size_t>(data.size(), deliver);
    auto *dst = static_cast<uint8_t *>(hdr.dxferp);
    if (n > 0) {
        std::memcpy(dst, data.data(), n);
    }
    if (fill) {
        std::memset(dst + n, *fill, hdr.dxfer_len - n);
    }
    hdr.resid = static_cast<int>(hdr.dxfer_len - n);
}

}  // namespace

std::vector<request_t> soft_scsi_target::requests(uint8_t opcode, int service_action) const {
    std::vector<request_t> out;
    for (const auto &r : log_) {
        if (r.request == SG_IO && matches({-1, opcode, service_action}, r.nexus, r.cdb)) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<prout_request_t> soft_scsi_target::prout_log() const {
    std::vector<prout_request_t> out;
    for (const auto &r : requests(kPersistentReserveOut)) {
        prout_request_t p;
        p.nexus = r.nexus;
        p.action = r.cdb.size() > 1 ? r.cdb[1] & 0x1f : 0;
        p.scope = r.cdb.size() > 2 ? static_cast<uint8_t>(r.cdb[2] >> 4) : 0;
        p.type = r.cdb.size() > 2 ? r.cdb[2] & 0x0f : 0;
        if (r.data_out.size() >= 24) {
            p.key = key_at(r.data_out, 0);
            p.sa_key = key_at(r.data_out, 8);
            p.aptpl = (r.data_out[20] & 0x01) != 0;
        }
        p.status = r.status;
        out.push_back(p);
    }
    return out;
}

int soft_scsi_target::handle(int nexus, unsigned long request, void *arg) {
    std::unique_lock<std::mutex> lock(mutex_);
    return handle_locked(nexus, request, arg, lock);
}

int soft_scsi_target::refuse_request(request_t &rec, int error) {
    rec.result = -1;
    rec.error = error;
    log_.push_back(rec);
    errno = error;
    return -1;
}

int soft_scsi_target::answer_version_request(request_t &rec, void *arg) {
    if (!sg_version_) {
        return refuse_request(rec, ENOTTY);
    }
    *static_cast<int *>(arg) = *sg_version_;
    log_.push_back(rec);
    return 0;
}

bool soft_scsi_target::report_unit_attention(int nexus, uint8_t opcode, reply_t &reply) {
    auto &queue = pending_ua_[static_cast<size_t>(nexus)];
    if (opcode == kInquiry || queue.empty()) {
        return false;
    }
    reply.status = kCheckCondition;
    reply.sense = queue.front();
    reply.sense->response_code = descriptor_sense_ ? 0x72 : 0x70;
    queue.erase(queue.begin());
    return true;
}

void soft_scsi_target::write_reply_header(sg_io_hdr_t &hdr, bool data_in, const reply_t &reply,
                                          request_t &rec) {
    hdr.status = reply.status;
    hdr.masked_status = static_cast<unsigned char>((reply.status >> 1) & 0x7f);
    hdr.msg_status = 0;
    hdr.host_status = reply.host_status;
    hdr.driver_status = 0;
    hdr.sb_len_wr = 0;
    hdr.duration = 0;
    hdr.resid = 0;
    if (reply.sense) {
        write_sense(hdr, *reply.sense, reply.sense_len);
        rec.sense = reply.sense;
    }
    if (data_in) {
        write_data_in(hdr, reply.data_in, reply.deliver, reply.fill);
    }
    const bool check = reply.status != kGood || hdr.sb_len_wr > 0;
    hdr.info = check ? SG_INFO_CHECK : SG_INFO_OK;
}

int soft_scsi_target::handle_locked(int nexus, unsigned long request, void *arg,
                                    std::unique_lock<std::mutex> &lock) {
    request_t rec;
    rec.nexus = nexus;
    rec.request = request;
    if (request == SG_GET_VERSION_NUM) {
        return answer_version_request(rec, arg);
    }
    if (request != SG_IO) {
        return refuse_request(rec, ENOTTY);
    }

    auto *hdr = static_cast<sg_io_hdr_t *>(arg);
    rec.hdr_in = *hdr;
    if (const int error = header_error(*hdr); error != 0) {
        return refuse_request(rec, error);
    }
    rec.cdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
    if (hdr->dxfer_len > 0 && hdr->dxferp == nullptr) {
        return refuse_request(rec, EFAULT);
    }
    const bool data_in =
        hdr->dxfer_direction == SG_DXFER_FROM_DEV || hdr->dxfer_direction == SG_DXFER_TO_FROM_DEV;
    if (hdr->dxfer_direction == SG_DXFER_TO_DEV && hdr->dxfer_len > 0) {
        const auto *p = static_cast<const uint8_t *>(hdr->dxferp);
        rec.data_out.assign(p, p + hdr->dxfer_len);
    }

    // The first matching deciding fault chooses the answer; data faults apply to the reply of a
    // command that is answered with data.
    reply_t reply;
    std::optional<fault_kind_t> decided_by;
    if (fault_t *decisive = find_deciding_fault(nexus, rec.cdb); decisive != nullptr) {
        decided_by = decisive->kind;
        use_fault(*decisive);
        if (decisive->kind == fault_kind_t::request_error) {
            return refuse_request(rec, decisive->error);
        }
        fault_t applied = *decisive;
        if (applied.kind == fault_kind_t::hang && applied.duration == kUntilItsTimeout) {
            applied.duration = std::chrono::milliseconds(hdr->timeout);
        }
        apply_deciding_fault(applied, reply, lock);
    } else if (!report_unit_attention(nexus, rec.cdb[0], reply)) {
        execute(nexus, rec.cdb, rec.data_out, reply);
    }
    reply.deliver = data_in && reply.host_status == 0 ? hdr->dxfer_len : 0;
    if (reply.status == kGood && (!decided_by || *decided_by == fault_kind_t::canned)) {
        apply_data_faults(nexus, rec.cdb, reply);
    }

    // Answer through the reply header, as the SCSI generic driver does.
    write_reply_header(*hdr, data_in, reply, rec);
    rec.status = reply.status;
    rec.executed = reply.executed;
    rec.resid = hdr->resid;
    log_.push_back(rec);
    return 0;
}

}  // namespace soft_scsi

}  // namespace vorl
