// PERSISTENT RESERVE IN/OUT and generic requests through the SCSI generic SG_IO request.
#pragma once

#include <scsi/sg.h>

#include <array>
#include <cstddef>
#include <cstdint>

#include "vorl_reservation_transport.h"
#include "vorl_options.h"

/// Issues a PERSISTENT RESERVE IN through the current device's transport (reissued as its
/// outcome asks) and decodes a good reply into `prin_response`; any other outcome leaves it
/// cleared but for `action`. Returns the last attempt's result (negative: not issued); the
/// classified reply goes to `reply` when given.
int32_t vorl_linux_reserve_in(options_t *options_tab, prin_response_t *prin_response,
                              pr_reply_t *reply = nullptr);
/// Issues a PERSISTENT RESERVE OUT through the current device's transport; the status is left in
/// `scsi_status` and the classified reply in `reply` when given.
int32_t vorl_linux_reserve_out(options_t *options_tab, prout_params_t *prout_params,
                               pr_reply_t *reply = nullptr);
/// A generic SG_IO request on the current device.
int32_t vorl_linux_sg_ioctl(options_t *options_tab, const uint8_t *cmd, int32_t cmd_length,
                            void *dxf_buf, int32_t dxf_buf_len, int32_t dxfer_direction,
                            uint8_t *scsi_status);
/// Version of the SCSI generic driver.
boolean_t vorl_linux_sg_version(options_t *options_tab, int32_t *sg_version);
/// Twelve level-2 debug lines describing a request's reply header.
void vorl_linux_sg_print_io_hdr_ret(options_t *options_tab, int32_t status,
                                    const sg_io_hdr_t &io_hdr);

/// Signature of the request function; the real one issues ioctl(2).
using vorl_sg_request_fn = int (*)(int fd, unsigned long request, void *arg);
/// Replaces the request function (the tests plug a software target in); returns the previous one.
vorl_sg_request_fn vorl_linux_set_sg_request(vorl_sg_request_fn fn);

/// Size of the PERSISTENT RESERVE IN reply buffer (allocation length of the CDB).
inline constexpr size_t VORL_PR_IN_REPLY_LEN = 2048;
/// Size of the PERSISTENT RESERVE OUT parameter list.
inline constexpr size_t VORL_PR_OUT_PARAM_LEN = 24;

/// PERSISTENT RESERVE IN CDB for service action `action`.
std::array<uint8_t, 10> vorl_linux_pr_in_cdb(uint8_t action);
/// PERSISTENT RESERVE OUT CDB for the request.
std::array<uint8_t, 10> vorl_linux_pr_out_cdb(const prout_params_t &prout_params);
/// PERSISTENT RESERVE OUT parameter list for the request.
std::array<uint8_t, VORL_PR_OUT_PARAM_LEN> vorl_linux_pr_out_param_list(
    const prout_params_t &prout_params);

/// Bytes of a data-in reply the device returned: `dxfer_len` less the residual count, within
/// [0, dxfer_len].
size_t vorl_linux_received_len(uint32_t dxfer_len, int32_t resid);

/// Turns a good PERSISTENT RESERVE IN reply of `received` bytes into a failed outcome when it
/// is too short to read: no header, or a reservation announced without its descriptor.
void vorl_linux_check_pr_in_length(uint8_t action, const uint8_t *reply_data, size_t received,
                                   pr_reply_t &reply);
/// One standard INQUIRY through SG_IO on `fd`, classified.
pr_reply_t vorl_linux_sg_inquiry_once(int fd, uint8_t *data, size_t len, uint32_t timeout_ms);

/// Decodes a READ KEYS reply of which `received` bytes arrived; the key count is bounded by the
/// keys received. May throw std::bad_alloc.
void vorl_linux_decode_read_keys(const uint8_t *reply, size_t received, uint8_t masked_status,
                                 prin_response_read_keys_t &keys);
/// Decodes a READ RESERVATION reply of which `received` bytes arrived; the descriptor is read
/// only when all of its 16 bytes arrived.
void vorl_linux_decode_read_resv(const uint8_t *reply, size_t received, uint8_t masked_status,
                                 prin_response_read_resv_t &resv);
