// PERSISTENT RESERVE IN/OUT and generic requests through the SCSI generic SG_IO request.
#pragma once

#include <scsi/sg.h>

#include <cstdint>

#include "vorl_struct.h"

/// Issues a PERSISTENT RESERVE IN and decodes the reply into `prin_response`.
int32_t vorl_linux_reserve_in(options_t *options_tab, prin_response_t *prin_response);
/// Issues a PERSISTENT RESERVE OUT; the outcome is left in `scsi_status`.
int32_t vorl_linux_reserve_out(options_t *options_tab, prout_params_t *prout_params);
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
