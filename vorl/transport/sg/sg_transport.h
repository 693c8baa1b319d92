// The SG_IO transport: PERSISTENT RESERVE IN/OUT, INQUIRY and generic commands through the SCSI
// generic driver's SG_IO request, and the wire formats they use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/device.h"
#include "transport/reservation_transport.h"
#include "vocabulary/pr_records.h"

namespace vorl {

/// The SG_IO transport on `fd` (also the INQUIRY path of a multipath map).
std::unique_ptr<reservation_transport> make_sg_io_transport(int fd);

/// A caller's command (CDB `cmd`) as one SG_IO request on the open `device`, reissued under
/// `policy`; the masked status goes to `scsi_status`. Negative when not issued.
int32_t issue_sg_io_command(const disk_device_t &device, const reissue_policy_t &policy,
                            const uint8_t *cmd, int32_t cmd_length, void *dxf_buf,
                            int32_t dxf_buf_len, int32_t dxfer_direction, uint8_t *scsi_status);
/// Version of the SCSI generic driver behind the open `device`.
bool sg_driver_version(const disk_device_t &device, int32_t *sg_version);

/// Signature of the SG_IO request function; the real one issues ioctl(2).
using sg_io_request_fn = int (*)(int fd, unsigned long request, void *arg);
/// Test seam: replaces the SG_IO request function (the tests plug a software target in; null
/// restores ioctl(2)); returns the previous one.
sg_io_request_fn replace_sg_io_request(sg_io_request_fn fn);

/// Size of the PERSISTENT RESERVE IN reply buffer (allocation length of the CDB).
inline constexpr size_t kPrInReplyLen = 2048;
/// Largest READ KEYS reply asked for when the key list does not fit the reply buffer: the
/// header and the whole keys the 16-bit ALLOCATION LENGTH can hold (8 + 8 * 8190 bytes).
inline constexpr size_t kPrInMaxKeysReplyLen = 8 + (0xffff - 8) / 8 * 8;
/// Size of the PERSISTENT RESERVE OUT parameter list.
inline constexpr size_t kPrOutParamListLen = 24;

/// PERSISTENT RESERVE IN CDB for service action `action` with ALLOCATION LENGTH
/// `allocation_len` (at most 65535).
std::array<uint8_t, 10> pr_in_cdb(uint8_t action, size_t allocation_len = kPrInReplyLen);
/// Size of the READ KEYS reply to ask for after a reply whose ADDITIONAL LENGTH is
/// `additional_len`: 0 when the reply buffer holds every key announced, else the header and every
/// announced key, at most kPrInMaxKeysReplyLen.
size_t read_keys_reissue_len(uint32_t additional_len);
/// PERSISTENT RESERVE OUT CDB for the request.
std::array<uint8_t, 10> pr_out_cdb(const prout_params_t &prout_params);
/// PERSISTENT RESERVE OUT parameter list for the request.
std::array<uint8_t, kPrOutParamListLen> pr_out_parameter_list(const prout_params_t &prout_params);

/// Bytes of a data-in reply the device returned: `dxfer_len` less the residual count, within
/// [0, dxfer_len].
size_t data_in_received_len(uint32_t dxfer_len, int32_t resid);

/// Turns a good PERSISTENT RESERVE IN reply of `received` bytes into a failed outcome when it
/// is too short to read: no header, or a reservation announced without its descriptor.
void fail_short_pr_in_reply(uint8_t action, const uint8_t *reply_data, size_t received,
                            pr_reply_t &reply);

/// Decodes a READ KEYS reply of which `received` bytes arrived. Only a whole list is decoded:
/// when fewer keys arrived than its ADDITIONAL LENGTH announces (the device sent less, or the list
/// is longer than the allocation length), `keys` stays empty and `reply` turns failed ("incomplete
/// key list (N of M keys)"). May throw std::bad_alloc.
void decode_read_keys_reply(const uint8_t *reply_data, size_t received, uint8_t masked_status,
                            prin_response_read_keys_t &keys, pr_reply_t &reply);
/// Decodes a READ RESERVATION reply of which `received` bytes arrived; the descriptor is read
/// only when all of its 16 bytes arrived.
void decode_read_reservation_reply(const uint8_t *reply, size_t received, uint8_t masked_status,
                                   prin_response_read_resv_t &resv);

}  // namespace vorl
