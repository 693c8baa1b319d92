// PERSISTENT RESERVE IN/OUT and generic requests through the SCSI generic SG_IO request.
//
// This is the only unit that issues ioctl(2) on a disc; it does so through a replaceable request
// function so that tests can answer the requests with a software target.
#include "transport/sg/sg_transport.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "transport/reservation_transport.h"
#include "transport/sg/sg_reply_dump.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/status_text.h"

namespace vorl {

namespace {

// Builds the CDBs, parameter lists and headers of SCSI requests, sends them through one
// replaceable function pointer and turns the replies into results. PR IN, PR OUT, INQUIRY and
// generic commands share make_header and issue_sg_io_once, which classifies the reply and leaves
// errno describing that request. A PR IN is then measured, checked for shortness and decoded, in
// that order, because the decoders take missing bytes as zero. The other commands end in the debug
// dump, with errno saved around it. The driver version query uses the same pointer but skips
// classification.
constexpr uint8_t kPersistentReserveIn = 0x5e;
constexpr uint8_t kPersistentReserveOut = 0x5f;
constexpr unsigned char kSenseLen = 64;

// ioctl is variadic, so it needs this wrapper to fit the fixed signature of the request pointer.
int default_request(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}

// Shared by the whole process and not atomic: replace it only while no other thread is issuing
// requests.
sg_io_request_fn sg_io_request = &default_request;

/// Big-endian 32-bit number at `offset`; bytes beyond the `received` ones count as zero.
uint32_t be32_received(const uint8_t *reply, size_t received, size_t offset) {
    // Missing bytes still shift the value, so those that arrived keep their weight. With 6 bytes
    // received and offset 4, bytes 00 10 give 0x00100000, not 0x10.
    uint32_t value = 0;
    for (size_t i = offset; i < offset + 4; ++i) {
        value = (value << 8) | (i < received ? reply[i] : 0u);
    }
    return value;
}

/// A request header with the fields every request sets.
sg_io_hdr_t make_header(int direction, uint8_t *cdb, size_t cdb_len, void *data, size_t data_len,
                        uint8_t *sense, uint32_t timeout_ms) {
    // Zeroing matters for the output fields too: when a request fails before the driver writes a
    // reply, status, resid and sense length read as 0.
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = direction;
    hdr.cmd_len = static_cast<unsigned char>(cdb_len & 0xff);
    // Tells the driver how much sense it may write, so each caller must pass a buffer of at least
    // kSenseLen bytes.
    hdr.mx_sb_len = kSenseLen;
    hdr.dxfer_len = static_cast<unsigned int>(data_len);
    // The header stores bare pointers. Data, CDB and sense buffers have to stay alive until the
    // request returns.
    hdr.dxferp = data;
    hdr.cmdp = cdb;
    hdr.sbp = sense;
    hdr.timeout = timeout_ms;
    return hdr;
}

/// Issues one SG_IO request on `fd` and classifies what came back.
pr_reply_t issue_sg_io_once(int fd, sg_io_hdr_t &hdr) {
    // Success does not reset errno, so without this an older error would be taken for this
    // request's.
    errno = 0;
    const int32_t result = sg_io_request(fd, SG_IO, &hdr);
    const int error = errno;
    pr_reply_t reply;
    // The sense length is limited to the buffer: with 18 bytes written and room for 64, 18 are
    // examined.
    const size_t sense_len = std::min<size_t>(hdr.sb_len_wr, hdr.mx_sb_len);
    classify_sg_io_reply(result, error, hdr.masked_status, hdr.host_status, hdr.driver_status,
                         static_cast<const uint8_t *>(hdr.sbp), sense_len, reply);
    // Classification may disturb errno, and callers read it after this function returns.
    errno = error;
    return reply;
}

/// Texts of the diagnostic dump: the multipath table only where the caller's device is one.
void dump_reply(bool multipath_texts, int32_t status, const sg_io_hdr_t &io_hdr);

/// One standard INQUIRY through SG_IO on `fd`, classified.
pr_reply_t sg_io_inquiry(int fd, uint8_t *data, size_t len, uint32_t timeout_ms) {
    // Bytes 3 and 4 carry the allocation length, high byte first: 96 becomes 00 60. The length
    // must fit in 16 bits to match the transfer length in the header.
    uint8_t cdb[6] = {
        0x12, 0x00, 0x00, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xff), 0x00};
    uint8_t sense[kSenseLen] = {};
    sg_io_hdr_t hdr = make_header(SG_DXFER_FROM_DEV, cdb, sizeof cdb, data, len, sense, timeout_ms);
    const pr_reply_t reply = issue_sg_io_once(fd, hdr);
    // The dump writes output, which may change errno; the value belongs to the request and is put
    // back afterwards.
    const int saved = errno;
    dump_reply(false, reply.result, hdr);
    errno = saved;
    return reply;
}

/// The SG_IO transport: each command is one SG_IO request on the device's descriptor.
class sg_io_transport final : public reservation_transport {
  public:
    // The descriptor is borrowed. There is no destructor to close it, so the caller keeps it open
    // for as long as the transport is used.
    explicit sg_io_transport(int fd) : fd_(fd) {}
    bool is_multipath() const override { return false; }
    int fd() const override { return fd_; }
    pr_reply_t reserve_in(prin_response_t &response, uint32_t timeout_ms) override;
    pr_reply_t reserve_out(prout_params_t &params, uint32_t timeout_ms) override;
    pr_reply_t inquiry(uint8_t *data, size_t len, uint32_t timeout_ms) override {
        return sg_io_inquiry(fd_, data, len, timeout_ms);
    }

  private:
    int fd_;
};

/// One PERSISTENT RESERVE IN attempt: its classified reply, the bytes that arrived and the
/// masked status.
struct pr_in_attempt_t {
    pr_reply_t reply;
    size_t received = 0;
    uint8_t masked_status = 0;
};

/// One PERSISTENT RESERVE IN of `action` on `fd` into `data`, whose `len` bytes are the
/// allocation length; a good reply too short to read turns failed.
pr_in_attempt_t issue_pr_in(int fd, uint8_t action, uint8_t *data, size_t len,
                            uint32_t timeout_ms) {
    std::array<uint8_t, 10> cdb = pr_in_cdb(action, len);
    uint8_t sense[kSenseLen] = {};
    sg_io_hdr_t hdr =
        make_header(SG_DXFER_FROM_DEV, cdb.data(), cdb.size(), data, len, sense, timeout_ms);
    VORL_DEBUG(1, "Issuing ioctl to NONE multipath device\n");
    pr_in_attempt_t attempt;
    attempt.reply = issue_sg_io_once(fd, hdr);
    if (attempt.reply.outcome == pr_outcome_t::good) {
        attempt.received = data_in_received_len(hdr.dxfer_len, hdr.resid);
        attempt.masked_status = hdr.masked_status;
        fail_short_pr_in_reply(action, data, attempt.received, attempt.reply);
    }
    return attempt;
}

/// READ KEYS into `keys`. A list longer than the reply buffer is read again, once, into a buffer
/// for the whole list (the device cuts its reply at the allocation length but announces every
/// key). May throw std::bad_alloc.
pr_reply_t sg_read_keys(int fd, prin_response_read_keys_t &keys, uint32_t timeout_ms) {
    uint8_t first[kPrInReplyLen] = {};
    pr_in_attempt_t attempt = issue_pr_in(fd, PR_IN_READ_KEYS, first, sizeof first, timeout_ms);
    if (attempt.reply.outcome != pr_outcome_t::good) {
        return attempt.reply;
    }
    const uint8_t *data = first;
    std::vector<uint8_t> whole;
    if (const size_t len = read_keys_reissue_len(be32_received(first, attempt.received, 4));
        len != 0) {
        VORL_DEBUG(1, "READ KEYS announces more keys than %zu bytes hold - reading %zu bytes\n",
                   sizeof first, len);
        whole.resize(len);
        attempt = issue_pr_in(fd, PR_IN_READ_KEYS, whole.data(), whole.size(), timeout_ms);
        if (attempt.reply.outcome != pr_outcome_t::good) {
            return attempt.reply;
        }
        data = whole.data();
    }
    decode_read_keys_reply(data, attempt.received, attempt.masked_status, keys, attempt.reply);
    return attempt.reply;
}

pr_reply_t sg_io_transport::reserve_in(prin_response_t &response, uint32_t timeout_ms) {
    const uint8_t action = response.action;
    response = prin_response_t{};
    response.action = action;
    if (action == PR_IN_READ_KEYS) {
        try {
            return sg_read_keys(fd_, response.prin_union.prin_response_read_keys, timeout_ms);
        } catch (const std::bad_alloc &) {
            // A partial key list would read as "key not registered".
            VORL_DEBUG(1, "Out of memory reading READ KEYS - treating it as not issued\n");
            pr_reply_t reply;
            mark_keys_undecoded(response, reply);
            return reply;
        }
    }
    uint8_t reply_data[kPrInReplyLen] = {};
    const pr_in_attempt_t attempt =
        issue_pr_in(fd_, action, reply_data, sizeof reply_data, timeout_ms);
    if (attempt.reply.outcome == pr_outcome_t::good && action == PR_IN_READ_RESERVATION) {
        decode_read_reservation_reply(reply_data, attempt.received, attempt.masked_status,
                                      response.prin_union.prin_response_read_resv);
    }
    return attempt.reply;
}

pr_reply_t sg_io_transport::reserve_out(prout_params_t &params, uint32_t timeout_ms) {
    std::array<uint8_t, 10> cdb = pr_out_cdb(params);
    std::array<uint8_t, kPrOutParamListLen> param_list = pr_out_parameter_list(params);
    uint8_t sense[kSenseLen] = {};
    sg_io_hdr_t hdr = make_header(SG_DXFER_TO_DEV, cdb.data(), cdb.size(), param_list.data(),
                                  param_list.size(), sense, timeout_ms);
    const pr_reply_t reply = issue_sg_io_once(fd_, hdr);
    // Copied whatever the outcome: a conflict gives 0x0c, while a failed ioctl gives the 0 from
    // the zeroed header.
    params.scsi_status = hdr.masked_status;
    const int saved = errno;
    dump_reply(false, reply.result, hdr);
    errno = saved;
    return reply;
}

}  // namespace

// Returns the previous function so that a caller can put it back; null selects the real ioctl.
sg_io_request_fn replace_sg_io_request(sg_io_request_fn fn) {
    const sg_io_request_fn previous = sg_io_request;
    sg_io_request = fn != nullptr ? fn : &default_request;
    return previous;
}

std::array<uint8_t, 10> pr_in_cdb(uint8_t action, size_t allocation_len) {
    const size_t len = std::min<size_t>(allocation_len, 0xffff);
    std::array<uint8_t, 10> cdb{};
    cdb[0] = kPersistentReserveIn;
    cdb[1] = action & 0x1f;
    cdb[7] = static_cast<uint8_t>(len >> 8);
    cdb[8] = static_cast<uint8_t>(len & 0xff);
    return cdb;
}

size_t read_keys_reissue_len(uint32_t additional_len) {
    const size_t announced = additional_len / 8;
    if (announced <= (kPrInReplyLen - 8) / 8) {
        return 0;
    }
    return std::min(8 + 8 * announced, kPrInMaxKeysReplyLen);
}

std::array<uint8_t, 10> pr_out_cdb(const prout_params_t &prout_params) {
    std::array<uint8_t, 10> cdb{};
    cdb[0] = kPersistentReserveOut;
    cdb[1] = prout_params.action & 0x1f;
    switch (prout_params.action) {
        case PR_OUT_RESERVE:
        case PR_OUT_RELEASE:
        case PR_OUT_PREEMPT_AND_ABORT:
            // Scope goes in the high four bits and type in the low four: scope 1 with type 5 gives
            // 0x15. Other actions leave the byte 0.
            cdb[2] = static_cast<uint8_t>((prout_params.scope << 4) | (prout_params.type & 0x0f));
            break;
        default:
            break;
    }
    // Only the low byte of the length is sent, so the parameter list has to stay shorter than 256
    // bytes.
    cdb[7] = 0;
    cdb[8] = static_cast<uint8_t>(kPrOutParamListLen);
    return cdb;
}

// Bytes 0 to 7 hold the current key and bytes 8 to 15 the service action key. Unlisted actions
// produce a list of zeros.
std::array<uint8_t, kPrOutParamListLen> pr_out_parameter_list(const prout_params_t &prout_params) {
    std::array<uint8_t, kPrOutParamListLen> list{};
    switch (prout_params.action) {
        case PR_OUT_REGISTER:
        case PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY:
        case PR_OUT_PREEMPT_AND_ABORT:
            std::copy(prout_params.sa_key.begin(), prout_params.sa_key.end(), list.begin() + 8);
            // Actions that carry a service action key need the current key as well, so they
            // continue into the copy below.
            [[fallthrough]];
        case PR_OUT_RESERVE:
        case PR_OUT_RELEASE:
            std::copy(prout_params.key.begin(), prout_params.key.end(), list.begin());
            break;
        default:
            break;
    }
    return list;
}

// Converts the residual into the bytes that arrived: 96 requested with residual 40 gives 56. A
// residual of 100 gives 0 instead of wrapping round, and a zero or negative one counts as a full
// transfer.
size_t data_in_received_len(uint32_t dxfer_len, int32_t resid) {
    if (resid <= 0) {
        return dxfer_len;
    }
    const auto short_by = static_cast<uint32_t>(resid);
    return short_by >= dxfer_len ? 0 : dxfer_len - short_by;
}

void decode_read_keys_reply(const uint8_t *reply_data, size_t received, uint8_t masked_status,
                            prin_response_read_keys_t &keys, pr_reply_t &reply) {
    keys = prin_response_read_keys_t{};
    const uint32_t additional_len = be32_received(reply_data, received, 4);
    // Only keys whose 8 bytes arrived are read; a list without all the keys announced would
    // read as "key not registered" when this host's key is among those missing.
    const uint32_t announced = additional_len / 8;
    const auto arrived = static_cast<uint32_t>(received > 8 ? (received - 8) / 8 : 0);
    if (arrived < announced) {
        VORL_DEBUG(1, "Reply announces %u keys but holds %u\n", announced, arrived);
        mark_key_list_incomplete(reply, arrived, announced);
        return;
    }
    VORL_DEBUG(1, "Allocating space for %d keys\n", static_cast<int>(announced));
    key_list_t list;
    list.reserve(announced);
    for (uint32_t i = 0; i < announced; ++i) {
        pgr3_key_t key{};
        std::copy_n(reply_data + 8 + 8 * static_cast<size_t>(i), key.size(), key.begin());
        list.push_back(key);
        VORL_DEBUG(1, "NON MP Read Keys: adding key to list[%d]=[%s]\n", static_cast<int>(i),
                   key_to_hex_text(key, true).c_str());
    }
    keys.scsi_status = masked_status;
    keys.pr_generation = be32_received(reply_data, received, 0);
    keys.additional_len = additional_len;
    keys.key_count = announced;
    keys.key_list = std::move(list);
}

void decode_read_reservation_reply(const uint8_t *reply, size_t received, uint8_t masked_status,
                                   prin_response_read_resv_t &resv) {
    constexpr size_t kDescriptorEnd = 8 + 16;
    resv.scsi_status = masked_status;
    resv.pr_generation = be32_received(reply, received, 0);
    resv.additional_len = be32_received(reply, received, 4);
    const uint32_t announced = resv.additional_len / 16;
    const auto arrived = static_cast<uint32_t>(received > 8 ? (received - 8) / 16 : 0);
    resv.key_count = std::min(announced, arrived);
    // Byte 21 is read below, so the whole 16-byte descriptor must have arrived. Otherwise key,
    // scope and type keep what the caller had in them.
    if (resv.additional_len != 0 && received >= kDescriptorEnd) {
        pgr3_key_t key{};
        std::copy_n(reply + 8, key.size(), key.begin());
        resv.key = key;
        resv.scope = static_cast<uint8_t>(reply[21] >> 4);
        resv.type = reply[21] & 0x0f;
    }
}

// Only ever downgrades the outcome; a long enough reply leaves it untouched. It must run before
// the decoders, which would read missing bytes as zeros.
void fail_short_pr_in_reply(uint8_t action, const uint8_t *reply_data, size_t received,
                            pr_reply_t &reply) {
    // A reply too short for its header, or announcing a reservation whose descriptor did not
    // arrive, proves nothing: reading it as "no keys" or "no holder" would be a guess.
    if (received < 8) {
        reply.outcome = pr_outcome_t::failed;
        std::snprintf(reply.detail, sizeof reply.detail, "short reply (%zu bytes)", received);
        return;
    }
    // At least 8 bytes are present here, so the length field is real. Zero means no reservation,
    // for which the header alone is a complete answer.
    if (action == PR_IN_READ_RESERVATION && be32_received(reply_data, received, 4) != 0 &&
        received < 8 + 16) {
        reply.outcome = pr_outcome_t::failed;
        std::snprintf(reply.detail, sizeof reply.detail,
                      "short reply (%zu bytes) without the reservation descriptor", received);
    }
}

std::unique_ptr<reservation_transport> make_sg_io_transport(int fd) {
    return std::make_unique<sg_io_transport>(fd);
}

int32_t issue_sg_io_command(const disk_device_t &device, const reissue_policy_t &policy,
                            const uint8_t *cmd, int32_t cmd_length, void *dxf_buf,
                            int32_t dxf_buf_len, int32_t dxfer_direction, uint8_t *scsi_status) {
    uint8_t sense[kSenseLen] = {};
    errno = 0;
    *scsi_status = 0;
    if (cmd_length < 0 || dxf_buf_len < 0) {
        // A negative length would reach the driver as a huge one.
        errno = EINVAL;
        return -1;
    }
    // The header carries only the low 8 bits of the length; the CDB is the caller's.
    uint8_t *cdb = const_cast<uint8_t *>(cmd);
    sg_io_hdr_t io_hdr{};
    const int fd = device.fd.get();
    // A generic request keeps the configured timeout whatever the run.
    const pr_reply_t reply =
        reissue_command(policy, (cmd_length & 0xff) > 0 ? cmd[0] : 0, [&](uint32_t) {
            std::memset(sense, 0, sizeof sense);
            io_hdr =
                make_header(dxfer_direction, cdb, static_cast<size_t>(cmd_length), dxf_buf,
                            static_cast<size_t>(dxf_buf_len), sense, policy.command_timeout_ms);
            return issue_sg_io_once(fd, io_hdr);
        });
    *scsi_status = io_hdr.masked_status;
    const int saved = errno;
    dump_sg_io_reply(&device, reply.result, io_hdr);
    errno = saved;
    return reply.result;
}

bool sg_driver_version(const disk_device_t &device, int32_t *sg_version) {
    // The driver writes a plain int; the caller's variable is set only after the result is known.
    int version = 0;
    if (sg_io_request(device.fd.get(), SG_GET_VERSION_NUM, &version) < 0) {
        VORL_DEBUG(1, "SG version check failed\n");
        *sg_version = 0;
        return false;
    }
    *sg_version = version;
    VORL_DEBUG(1, "SG reports version %d\n", *sg_version);
    return true;
}

// A null device is accepted and gets the plain SCSI texts.
void dump_sg_io_reply(const disk_device_t *device, int32_t status, const sg_io_hdr_t &io_hdr) {
    dump_reply(device != nullptr && device->multipath, status, io_hdr);
}

namespace {

void dump_reply(bool multipath_texts, int32_t status, const sg_io_hdr_t &io_hdr) {
    // The two direct I/O bits give an index from 0 to 3, so four entries cover each value. Info
    // 0x5 gives (5 & 6) >> 1 = 2; both 2 and 3 read as mixed.
    static const char *const kDirectIo[] = {"INDIRECT_IO", "DIRECT_IO", "MIXED_IO", "MIXED_IO"};
    VORL_DEBUG(2, "SG_IO[o]: ioctl() status     [%d] - status from ioctl() call\n", status);
    VORL_DEBUG(2, "SG_IO[o]: scsi status        [%2.2x] - scsi status\n", io_hdr.status);
    VORL_DEBUG(2, "SG_IO[o]: masked status      [%2.2x] %s - shifted, masked scsi status\n",
               io_hdr.masked_status,
               multipath_texts ? multipath_result_text(io_hdr.masked_status)
                               : scsi_status_text(io_hdr.masked_status));
    VORL_DEBUG(2, "SG_IO[o]: msg_status         [%d] - messaging level data (optional)\n",
               io_hdr.msg_status);
    VORL_DEBUG(2, "SG_IO[o]: sbp len written    [%d] - byte count actually written to sbp\n",
               io_hdr.sb_len_wr);
    VORL_DEBUG(2, "SG_IO[o]: host status        [%u] - errors from host adapter\n",
               io_hdr.host_status);
    VORL_DEBUG(2, "SG_IO[o]: driver status      [%u] - errors from software driver\n",
               io_hdr.driver_status);
    VORL_DEBUG(2, "SG_IO[o]: resid              [%d] - dxfer_len actual_transferred\n",
               io_hdr.resid);
    VORL_DEBUG(2, "SG_IO[o]: duration           [%u] - time taken by cmd (unit: millisec)\n",
               io_hdr.duration);
    // Prints only the check bit, not the whole field: info 0x6 shows as 0 and its other bits
    // appear in the direct I/O line.
    VORL_DEBUG(2, "SG_IO[o]: info               [%d] - auxiliary information\n",
               static_cast<int>(io_hdr.info & SG_INFO_CHECK));
    VORL_DEBUG(2, "SG_IO[o]: info->OK           [%s] - auxiliary information\n",
               (io_hdr.info & SG_INFO_CHECK) != 0 ? "CHECK" : "OK");
    VORL_DEBUG(2, "SG_IO[o]: info->Direct IO    [%s] - auxiliary information\n",
               kDirectIo[(io_hdr.info & SG_INFO_DIRECT_IO_MASK) >> 1]);
}

}  // namespace

}  // namespace vorl
