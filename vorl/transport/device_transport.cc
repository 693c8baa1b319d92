// The transport of a disc and the reissuing entry points through it.
#include "transport/device_transport.h"

#include "transport/multipath/multipath_transport.h"
#include "transport/sg/sg_transport.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

reservation_transport &device_transport(const settings_t &settings, disk_device_t &device) {
    const bool multipath = device.is_linux_MP_device;
    if (!device.transport || device.transport->fd() != device.fd.get() ||
        device.transport->is_multipath() != multipath) {
        device.transport = multipath ? make_multipath_transport(device.fd.get(), settings.APTPL)
                                     : make_sg_transport(device.fd.get());
    }
    return *device.transport;
}

namespace {

/// Sends one command (`attempt`, given the disc's transport and the timeout of one attempt)
/// and reissues it under this run's policy; `opcode` names it in the debug lines.
template <typename Attempt>
pr_reply_t reissue_on_device(const settings_t &settings, disk_device_t &device, uint8_t opcode,
                             Attempt &&attempt) {
    reservation_transport &transport = device_transport(settings, device);
    const reissue_policy_t policy = reissue_policy(settings);
    return reissue_command(policy, opcode,
                           [&] { return attempt(transport, attempt_timeout_ms(policy)); });
}

}  // namespace

pr_reply_t transport_reserve_in(const settings_t &settings, disk_device_t &device,
                                prin_response_t &response) {
    return reissue_on_device(settings, device, 0x5e,
                             [&](reservation_transport &transport, uint32_t timeout_ms) {
                                 return transport.reserve_in(response, timeout_ms);
                             });
}

pr_reply_t transport_reserve_out(const settings_t &settings, disk_device_t &device,
                                 prout_params_t &params) {
    return reissue_on_device(settings, device, 0x5f,
                             [&](reservation_transport &transport, uint32_t timeout_ms) {
                                 return transport.reserve_out(params, timeout_ms);
                             });
}

pr_reply_t transport_inquiry(const settings_t &settings, disk_device_t &device, uint8_t *data,
                             size_t len) {
    return reissue_on_device(settings, device, 0x12,
                             [&](reservation_transport &transport, uint32_t timeout_ms) {
                                 return transport.inquiry(data, len, timeout_ms);
                             });
}

int32_t linux_reserve_in(const settings_t &settings, disk_device_t &device,
                         prin_response_t *prin_response, pr_reply_t *reply_out) {
    const uint8_t action = prin_response->action;
    *prin_response = prin_response_t{};
    prin_response->action = action;
    const pr_reply_t reply = transport_reserve_in(settings, device, *prin_response);
    if (reply_out != nullptr) {
        *reply_out = reply;
    }
    if (reply.outcome != pr_outcome_t::good) {
        VORL_DEBUG(
            1, "None 0 return from ioctl(): %d - %s\n", reply.result,
            reply.result != 0 ? pgr3_OS_agnostic_scsi_status(&device, reply.result) : reply.detail);
        return reply.result;
    }
    VORL_DEBUG(1, "Back from PR IN call - status OK, processing result of [%s]\n",
               pr_in_service_action_name(action));
    return reply.result;
}

int32_t linux_reserve_out(const settings_t &settings, disk_device_t &device,
                          prout_params_t *prout_params, pr_reply_t *reply_out) {
    const pr_reply_t reply = transport_reserve_out(settings, device, *prout_params);
    if (reply_out != nullptr) {
        *reply_out = reply;
    }
    return reply.result;
}

const char *pgr3_OS_agnostic_scsi_status(const disk_device_t *device, int32_t status) {
    if (device != nullptr && device->is_linux_MP_device) {
        return multipath_result_text(status);
    }
    return scsi_status_text(status);
}

const char *pgr3_reply_text(const disk_device_t *device, const pr_reply_t &reply) {
    if (reply.status != 0 && reply.result >= 0) {
        return pgr3_OS_agnostic_scsi_status(device, reply.status);
    }
    return reply.detail;
}

}  // namespace vorl
