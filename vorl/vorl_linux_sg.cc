// PERSISTENT RESERVE IN/OUT and generic requests through the SCSI generic SG_IO request.
//
// This is the only unit that issues ioctl(2) on a disc; it does so through a replaceable request
// function so that tests can answer the requests with a software target.
#include "vorl_linux_sg.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "vorl_code_to_str_mapping.h"
#include "vorl_help.h"
#include "vorl_linux_multipath.h"
#include "vorl_pgr3_utils.h"

namespace {

// Builds PERSISTENT RESERVE commands, sends them to the current device and decodes what comes
// back. For a plain device, a request header is filled from a CDB builder, handed to
// `issue_sg_io`, which repeats it after a unit attention, and then read through the residual
// count, so that the decoders see just the bytes that arrived. A multipath device leaves this path
// early: its PERSISTENT RESERVE requests go to the `vorl_linux_mp_*` functions instead. The
// replaceable `sg_request` pointer is the state shared by all requests here. A return value of 0
// means that the request was issued; the SCSI status is reported separately.
constexpr uint8_t kPersistentReserveIn = 0x5e;
constexpr uint8_t kPersistentReserveOut = 0x5f;
// The header field that takes this size, `mx_sb_len`, is a single byte, so the sense buffer cannot
// grow beyond 255 bytes without the length being cut.
constexpr unsigned char kSenseLen = 64;
constexpr unsigned int kTimeoutMs = 60000;
/// Linux masked status of CHECK CONDITION.
constexpr uint8_t kMaskedCheckCondition = 0x01;
constexpr int32_t kSenseKeyUnitAttention = 0x6;

int default_request(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}

// Shared by all callers in the process and not guarded by a lock. It is not null at any time,
// because `vorl_linux_set_sg_request` puts `default_request` in place of a null argument, so the
// callers need no check.
vorl_sg_request_fn sg_request = &default_request;

bool is_multipath(const options_t *options_tab) {
    return options_tab->current_device->is_linux_MP_device == B_TRUE;
}

/// Big-endian 32-bit number at `offset`; bytes beyond the `received` ones count as zero.
uint32_t be32_received(const uint8_t *reply, size_t received, size_t offset) {
    // The loop makes four rounds whatever arrived, so a cut number keeps its byte positions. With
    // the three bytes 00 00 01 received and offset 0, the fourth round shifts in a zero and the
    // result is 00 00 01 00, that is 256, not 1.
    uint32_t value = 0;
    for (size_t i = offset; i < offset + 4; ++i) {
        value = (value << 8) | (i < received ? reply[i] : 0u);
    }
    return value;
}

/// Additional sense code and qualifier, when the sense data holds them.
bool sense_asc(const uint8_t *sense, size_t len, uint8_t &asc, uint8_t &ascq) {
    if (len == 0) {
        return false;
    }
    // The top bit of byte 0 is a VALID flag and not part of the response code, so f0h is treated
    // as 70h. The fixed formats (70h, 71h) keep the two codes in bytes 12 and 13, which needs 14
    // bytes; the descriptor formats (72h, 73h) keep them in bytes 2 and 3, which needs 4.
    const uint8_t code = sense[0] & 0x7f;
    if ((code == 0x70 || code == 0x71) && len >= 14) {
        asc = sense[12];
        ascq = sense[13];
        return true;
    }
    if ((code == 0x72 || code == 0x73) && len >= 4) {
        asc = sense[2];
        ascq = sense[3];
        return true;
    }
    // The output arguments are left as they were on this path, so a caller that prints them
    // regardless of the result has to initialise them first.
    return false;
}

/// Clears what the driver writes back, ready to send the same request again.
void clear_reply(sg_io_hdr_t &hdr) {
    // Just the fields written by the driver are reset. The CDB, the data pointer, the lengths, the
    // direction and the timeout stay, since the next attempt has to be the same request.
    hdr.status = 0;
    hdr.masked_status = 0;
    hdr.msg_status = 0;
    hdr.sb_len_wr = 0;
    hdr.host_status = 0;
    hdr.driver_status = 0;
    hdr.resid = 0;
    hdr.duration = 0;
    hdr.info = 0;
    if (hdr.sbp != nullptr) {
        std::memset(hdr.sbp, 0, hdr.mx_sb_len);
    }
}

/// Issues SG_IO on the current device. A command the device answers with CHECK CONDITION /
/// UNIT ATTENTION was not executed (the unit reports an event such as a reset or a change of
/// the reservations), so it is sent again, up to VORL_UNIT_ATTENTION_ATTEMPTS times in all;
/// the last answer is taken as it is. `reply` (the data-in buffer, or null) is cleared before
/// each new attempt so that nothing of a refused attempt is decoded.
int32_t issue_sg_io(options_t *options_tab, sg_io_hdr_t &hdr, uint8_t *reply, size_t reply_len) {
    const int fd = options_tab->current_device->fd;
    for (int attempt = 1;; ++attempt) {
        const int32_t result = sg_request(fd, SG_IO, &hdr);
        // A non-zero result means that the request itself failed, and the sense data then says
        // nothing. Another status than CHECK CONDITION, such as a reservation conflict, is a final
        // answer and is returned without a repeat.
        if (result != 0 || hdr.masked_status != kMaskedCheckCondition) {
            return result;
        }
        // Bounds the sense bytes that are examined by both what the driver says it wrote and what
        // the buffer can hold.
        const size_t sense_len = std::min<size_t>(hdr.sb_len_wr, hdr.mx_sb_len);
        const auto *sense = static_cast<const uint8_t *>(hdr.sbp);
        // The attempt number is tested before the repeat, so VORL_UNIT_ATTENTION_ATTEMPTS counts
        // the first request too. On the last attempt the refused status stays in `hdr` for the
        // caller to see.
        if (sense == nullptr || vorl_linux_sense_key(sense, sense_len) != kSenseKeyUnitAttention ||
            attempt >= VORL_UNIT_ATTENTION_ATTEMPTS) {
            return result;
        }
        uint8_t asc = 0;
        uint8_t ascq = 0;
        sense_asc(sense, sense_len, asc, ascq);
        VORL_DEBUG(1,
                   "Unit attention [asc %2.2x ascq %2.2x] on command %2.2x - reissuing it "
                   "(attempt %d of %d)\n",
                   asc, ascq, hdr.cmdp != nullptr ? hdr.cmdp[0] : 0, attempt + 1,
                   VORL_UNIT_ATTENTION_ATTEMPTS);
        // This has to follow the debug line: `sense` points into the buffer that is wiped here.
        // Without the wipe, a status or sense data of the refused attempt could be taken for the
        // outcome of the next one.
        clear_reply(hdr);
        if (reply != nullptr) {
            std::memset(reply, 0, reply_len);
        }
    }
}

}  // namespace

// Handing back the former function lets a caller restore it later by passing it in again. A null
// argument selects the real ioctl(2).
vorl_sg_request_fn vorl_linux_set_sg_request(vorl_sg_request_fn fn) {
    const vorl_sg_request_fn previous = sg_request;
    sg_request = fn != nullptr ? fn : &default_request;
    return previous;
}

std::array<uint8_t, 10> vorl_linux_pr_in_cdb(uint8_t action) {
    std::array<uint8_t, 10> cdb{};
    cdb[0] = kPersistentReserveIn;
    // The service action has five bits; the upper three bits of the byte are kept zero, so an
    // action of 21h is sent as 01h.
    cdb[1] = action & 0x1f;
    // The allocation length is big-endian and has to match the reply buffer of
    // `vorl_linux_reserve_in`, which has the same constant as its size: 2048 is 0800h, so byte 7
    // is 08h and byte 8 is 00h.
    cdb[7] = static_cast<uint8_t>(VORL_PR_IN_REPLY_LEN >> 8);
    cdb[8] = static_cast<uint8_t>(VORL_PR_IN_REPLY_LEN & 0xff);
    return cdb;
}

std::array<uint8_t, 10> vorl_linux_pr_out_cdb(const prout_params_t &prout_params) {
    std::array<uint8_t, 10> cdb{};
    cdb[0] = kPersistentReserveOut;
    cdb[1] = prout_params.action & 0x1f;
    switch (prout_params.action) {
        case PR_OUT_RESERVE:
        case PR_OUT_RELEASE:
        case PR_OUT_PREEMPT_AND_ABORT:
            // Scope goes into the upper four bits and type into the lower four: scope 1 with type
            // 6 gives 16h. The other actions, REGISTER among them, leave this byte zero even when
            // the caller has set a type.
            cdb[2] = static_cast<uint8_t>((prout_params.scope << 4) | (prout_params.type & 0x0f));
            break;
        default:
            break;
    }
    cdb[7] = 0;
    cdb[8] = static_cast<uint8_t>(VORL_PR_OUT_PARAM_LEN);
    return cdb;
}

std::array<uint8_t, VORL_PR_OUT_PARAM_LEN> vorl_linux_pr_out_param_list(
    const prout_params_t &prout_params) {
    std::array<uint8_t, VORL_PR_OUT_PARAM_LEN> list{};
    switch (prout_params.action) {
        case PR_OUT_REGISTER:
        case PR_OUT_PREEMPT_AND_ABORT:
            // The service action key belongs in bytes 8 to 15 and is sent just for the actions
            // that name a second key. The fall through then adds the caller's own key in bytes 0
            // to 7, which all four listed actions need; an action not listed gets 24 zero bytes.
            std::copy(prout_params.sa_key.begin(), prout_params.sa_key.end(), list.begin() + 8);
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

size_t vorl_linux_received_len(uint32_t dxfer_len, int32_t resid) {
    // A zero or negative residual means that nothing is missing, so the full length counts.
    // Otherwise 2048 with a residual of 2040 gives 8, and a residual of 4096 gives 0, because the
    // comparison below keeps the unsigned subtraction from wrapping.
    if (resid <= 0) {
        return dxfer_len;
    }
    const auto short_by = static_cast<uint32_t>(resid);
    return short_by >= dxfer_len ? 0 : dxfer_len - short_by;
}

int32_t vorl_linux_sense_key(const uint8_t *sense, size_t len) {
    if (sense == nullptr || len == 0) {
        return -1;
    }
    // The key is in byte 2 of the fixed formats and in byte 1 of the descriptor formats, hence the
    // different minimum lengths. A key byte that was not written gives -1, which no real key can
    // equal because keys are masked to 0 to 15.
    const uint8_t code = sense[0] & 0x7f;
    if ((code == 0x70 || code == 0x71) && len >= 3) {
        return sense[2] & 0x0f;
    }
    if ((code == 0x72 || code == 0x73) && len >= 2) {
        return sense[1] & 0x0f;
    }
    return -1;
}

void vorl_linux_decode_read_keys(const uint8_t *reply, size_t received, uint8_t masked_status,
                                 prin_response_read_keys_t &keys) {
    keys.scsi_status = masked_status;
    keys.pr_generation = be32_received(reply, received, 0);
    keys.additional_len = be32_received(reply, received, 4);
    // The device may announce more keys than it sent or than the buffer holds: only keys whose
    // 8 bytes arrived are read.
    const uint32_t announced = keys.additional_len / 8;
    // The comparison with 8 comes first because `received - 8` is unsigned and would wrap for a
    // reply shorter than its header. An incomplete last key is dropped by the division: 19 bytes
    // received give (19 - 8) / 8 = 1 key.
    const auto arrived = static_cast<uint32_t>(received > 8 ? (received - 8) / 8 : 0);
    keys.key_count = std::min(announced, arrived);
    if (keys.key_count < announced) {
        VORL_DEBUG(1, "Reply announces %u keys but holds %u - using %u\n", announced, arrived,
                   keys.key_count);
    }
    VORL_DEBUG(1, "Allocating space for %d keys\n", static_cast<int>(keys.key_count));
    key_list_t list;
    // Reserving the bounded count makes this one allocation for the whole list, so the loop does
    // not grow it. The size depends on the keys that arrived and not on the announced length,
    // which may be as large as FFFFFFFFh.
    list.reserve(keys.key_count);
    for (uint32_t i = 0; i < keys.key_count; ++i) {
        pgr3_key_t key{};
        std::copy_n(reply + 8 + 8 * static_cast<size_t>(i), key.size(), key.begin());
        list.push_back(key);
        VORL_DEBUG(1, "NON MP Read Keys: adding key to list[%d]=[%s]\n", static_cast<int>(i),
                   vorl_pgr3_key_to_hex_str(key, B_TRUE).c_str());
    }
    keys.key_list = std::move(list);
}

void vorl_linux_decode_read_resv(const uint8_t *reply, size_t received, uint8_t masked_status,
                                 prin_response_read_resv_t &resv) {
    constexpr size_t kDescriptorEnd = 8 + 16;
    resv.scsi_status = masked_status;
    resv.pr_generation = be32_received(reply, received, 0);
    resv.additional_len = be32_received(reply, received, 4);
    const uint32_t announced = resv.additional_len / 16;
    const auto arrived = static_cast<uint32_t>(received > 8 ? (received - 8) / 16 : 0);
    resv.key_count = std::min(announced, arrived);
    // The key, scope and type are touched just when the whole descriptor is there; otherwise they
    // keep the values the caller's record had. Byte 21 of the reply is byte 13 of the descriptor:
    // 26h there gives scope 2 and type 6.
    if (resv.additional_len != 0 && received >= kDescriptorEnd) {
        pgr3_key_t key{};
        std::copy_n(reply + 8, key.size(), key.begin());
        resv.key = key;
        resv.scope = static_cast<uint8_t>(reply[21] >> 4);
        resv.type = reply[21] & 0x0f;
    }
}

int32_t vorl_linux_reserve_in(options_t *options_tab, prin_response_t *prin_response) {
    // Saved first because the record is both input and output: it is wiped below, and the action
    // is then put back into it.
    const uint8_t action = prin_response->action;
    uint8_t reply[VORL_PR_IN_REPLY_LEN] = {};
    std::array<uint8_t, 10> cdb = vorl_linux_pr_in_cdb(action);
    uint8_t sense[kSenseLen] = {};

    // Lets the caller relate errno to this request and not to an earlier failure.
    errno = 0;
    sg_io_hdr_t io_hdr{};
    *prin_response = prin_response_t{};
    prin_response->action = action;
    io_hdr.interface_id = 'S';
    io_hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    io_hdr.cmd_len = static_cast<unsigned char>(cdb.size());
    io_hdr.mx_sb_len = kSenseLen;
    io_hdr.dxfer_len = static_cast<unsigned int>(sizeof reply);
    io_hdr.dxferp = reply;
    io_hdr.cmdp = cdb.data();
    io_hdr.sbp = sense;
    io_hdr.timeout = kTimeoutMs;

    int32_t result = -1;
    const bool multipath = is_multipath(options_tab);
    if (multipath) {
        result = vorl_linux_mp_reserve_in(options_tab, action);
    } else {
        VORL_DEBUG(1, "Issuing ioctl to NONE multipath device\n");
        result = issue_sg_io(options_tab, io_hdr, reply, sizeof reply);
    }
    if (result != 0) {
        VORL_DEBUG(1, "None 0 return from ioctl(): %d - %s\n", result,
                   vorl_pgr3_OS_agnostic_scsi_status(options_tab, result));
        // The record holds nothing but the action here, so a caller cannot mistake values from
        // before the call for an answer.
        return result;
    }
    VORL_DEBUG(1, "Back from PR IN call - status OK, processing result of [%s]\n",
               vorl_pgr3_stringify_PR_IN_service_action_code(action));
    if (multipath) {
        vorl_linux_mp_decode_reserve_in(options_tab, prin_response);
        return result;
    }

    // The residual count is valid just after the request has come back, and it has to be read from
    // the last attempt, which is what `io_hdr` now describes.
    const size_t received = vorl_linux_received_len(io_hdr.dxfer_len, io_hdr.resid);
    switch (action) {
        case PR_IN_READ_KEYS:
            try {
                vorl_linux_decode_read_keys(reply, received, io_hdr.masked_status,
                                            prin_response->prin_union.prin_response_read_keys);
            } catch (const std::bad_alloc &) {
                // A partial key list would read as "key not registered"; report the command as
                // not issued instead, as the callers already handle.
                VORL_DEBUG(1, "Out of memory decoding READ KEYS - treating it as not issued\n");
                *prin_response = prin_response_t{};
                prin_response->action = action;
                errno = ENOMEM;
                return -1;
            }
            break;
        case PR_IN_READ_RESERVATION:
            vorl_linux_decode_read_resv(reply, received, io_hdr.masked_status,
                                        prin_response->prin_union.prin_response_read_resv);
            break;
        default:
            break;
    }
    return result;
}

int32_t vorl_linux_reserve_out(options_t *options_tab, prout_params_t *prout_params) {
    std::array<uint8_t, 10> cdb = vorl_linux_pr_out_cdb(*prout_params);
    std::array<uint8_t, VORL_PR_OUT_PARAM_LEN> param_list{};
    uint8_t sense[kSenseLen] = {};
    int32_t result = -1;

    const bool multipath = is_multipath(options_tab);
    // The multipath function receives the parameters themselves, so the 24-byte list is built for
    // the SG_IO path alone.
    if (!multipath) {
        param_list = vorl_linux_pr_out_param_list(*prout_params);
    }

    errno = 0;
    sg_io_hdr_t io_hdr{};
    io_hdr.interface_id = 'S';
    io_hdr.dxfer_direction = SG_DXFER_TO_DEV;
    io_hdr.cmd_len = static_cast<unsigned char>(cdb.size());
    io_hdr.mx_sb_len = kSenseLen;
    io_hdr.dxfer_len = static_cast<unsigned int>(param_list.size());
    io_hdr.dxferp = param_list.data();
    io_hdr.cmdp = cdb.data();
    io_hdr.sbp = sense;
    io_hdr.timeout = kTimeoutMs;

    // Returns before `scsi_status` is assigned, since `io_hdr` has not been sent and its zero
    // status would look like GOOD.
    if (multipath) {
        return vorl_linux_mp_reserve_out(options_tab, prout_params);
    }
    // No reply buffer is passed: the data goes to the device, and clearing it between attempts
    // would repeat the command with zero keys.
    result = issue_sg_io(options_tab, io_hdr, nullptr, 0);
    prout_params->scsi_status = io_hdr.masked_status;
    vorl_linux_sg_print_io_hdr_ret(options_tab, result, io_hdr);
    return result;
}

int32_t vorl_linux_sg_ioctl(options_t *options_tab, const uint8_t *cmd, int32_t cmd_length,
                            void *dxf_buf, int32_t dxf_buf_len, int32_t dxfer_direction,
                            uint8_t *scsi_status) {
    uint8_t sense[kSenseLen] = {};
    errno = 0;
    *scsi_status = 0;
    if (cmd_length < 0 || dxf_buf_len < 0) {
        // A negative length would reach the driver as a huge one.
        errno = EINVAL;
        return -1;
    }

    sg_io_hdr_t io_hdr{};
    io_hdr.interface_id = 'S';
    io_hdr.dxfer_direction = dxfer_direction;
    // The header field is one byte wide, so a length of 262 is sent as 6.
    io_hdr.cmd_len = static_cast<unsigned char>(cmd_length & 0xff);
    io_hdr.mx_sb_len = kSenseLen;
    io_hdr.dxfer_len = static_cast<unsigned int>(dxf_buf_len);
    io_hdr.dxferp = dxf_buf;
    io_hdr.cmdp = const_cast<unsigned char *>(cmd);
    io_hdr.sbp = sense;
    io_hdr.timeout = kTimeoutMs;

    // The caller's buffer is not handed over for clearing, because depending on the direction it
    // may hold the data to send, which a repeat still needs.
    const int32_t result = issue_sg_io(options_tab, io_hdr, nullptr, 0);
    *scsi_status = io_hdr.masked_status;
    vorl_linux_sg_print_io_hdr_ret(options_tab, result, io_hdr);
    return result;
}

boolean_t vorl_linux_sg_version(options_t *options_tab, int32_t *sg_version) {
    int version = 0;
    // Asks for the version through the same replaceable function, but without `issue_sg_io`: this
    // is a question to the driver, not a SCSI command, so there is no sense data and no repeat.
    if (sg_request(options_tab->current_device->fd, SG_GET_VERSION_NUM, &version) < 0) {
        VORL_DEBUG(1, "SG version check failed\n");
        *sg_version = 0;
        return B_FALSE;
    }
    *sg_version = version;
    VORL_DEBUG(1, "SG reports version %d\n", *sg_version);
    return B_TRUE;
}

void vorl_linux_sg_print_io_hdr_ret(options_t *options_tab, int32_t status,
                                    const sg_io_hdr_t &io_hdr) {
    // Indexed by the two direct I/O bits of `info` shifted down by one, which gives 0 to 3. The
    // last text is repeated so that an index of 3 stays inside the table.
    static const char *const kDirectIo[] = {"INDIRECT_IO", "DIRECT_IO", "MIXED_IO", "MIXED_IO"};
    VORL_DEBUG(2, "SG_IO[o]: ioctl() status     [%d] - status from ioctl() call\n", status);
    VORL_DEBUG(2, "SG_IO[o]: scsi status        [%2.2x] - scsi status\n", io_hdr.status);
    VORL_DEBUG(2, "SG_IO[o]: masked status      [%2.2x] %s - shifted, masked scsi status\n",
               io_hdr.masked_status,
               vorl_pgr3_OS_agnostic_scsi_status(options_tab, io_hdr.masked_status));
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
    VORL_DEBUG(2, "SG_IO[o]: info               [%d] - auxiliary information\n",
               static_cast<int>(io_hdr.info & SG_INFO_CHECK));
    VORL_DEBUG(2, "SG_IO[o]: info->OK           [%s] - auxiliary information\n",
               (io_hdr.info & SG_INFO_CHECK) != 0 ? "CHECK" : "OK");
    VORL_DEBUG(2, "SG_IO[o]: info->Direct IO    [%s] - auxiliary information\n",
               kDirectIo[(io_hdr.info & SG_INFO_DIRECT_IO_MASK) >> 1]);
}
