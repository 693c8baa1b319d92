// The transport of a disc and the one reissuing entry per command through it.
#include "transport/device_transport.h"

#include <cerrno>
#include <cstdio>

#include "transport/multipath/multipath_transport.h"
#include "transport/nvme/nvme_transport.h"
#include "transport/sg/sg_transport.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

reservation_transport &device_transport(const settings_t &settings, disk_device_t &device) {
    const bool multipath = device.multipath;
    if (!device.transport || device.transport->fd() != device.fd.get() ||
        device.transport->is_multipath() != multipath) {
        const int fd = device.fd.get();
        if (multipath) {
            device.transport =
                make_multipath_transport(fd, settings.APTPL, make_sg_io_transport(fd));
        } else if (const uint32_t nsid = device.scsi_disc ? 0 : nvme_namespace_id(fd); nsid != 0) {
            // An NVMe namespace answers NVME_IOCTL_ID: one ioctl, no file I/O (not asked of a
            // SCSI disc, known by its device number).
            device.transport =
                make_nvme_transport(fd, nsid, settings.APTPL, device.controller_memo);
        } else {
            device.transport = make_sg_io_transport(fd);
        }
    }
    return *device.transport;
}

void release_transports() {
    release_multipath_library();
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
                           [&](uint32_t timeout_ms) { return attempt(transport, timeout_ms); });
}

}  // namespace

namespace {

/// The reply to a command for a device that is not open: nothing was sent. Every caller opens
/// the device first, so this is a fault of the caller, answered as a failure (fail closed).
pr_reply_t not_open_reply(const disk_device_t &device, uint8_t opcode) {
    pr_reply_t reply;
    reply.outcome = pr_outcome_t::failed;
    reply.result = -1;
    reply.error = EBADF;
    std::snprintf(reply.detail, sizeof reply.detail, "device not open");
    log_message(VORL_LOG_ERROR, "internal error: command %2.2x for %s, which is not open\n", opcode,
                device.path.c_str());
    return reply;
}

}  // namespace

pr_reply_t transport_reserve_in(const settings_t &settings, disk_device_t &device,
                                prin_response_t &response) {
    const uint8_t action = response.action;
    response = prin_response_t{};
    response.action = action;
    if (!device.fd) {
        return not_open_reply(device, 0x5e);
    }
    VORL_DEBUG(1, "PR IN Linux Wrapper: action [%s]\n", pr_in_service_action_name(action));
    const pr_reply_t reply = reissue_on_device(
        settings, device, 0x5e, [&](reservation_transport &transport, uint32_t timeout_ms) {
            return transport.reserve_in(response, timeout_ms);
        });
    if (reply.outcome != pr_outcome_t::good) {
        VORL_DEBUG(1, "None 0 return from ioctl(): %d - %s\n", reply.result,
                   reply.result != 0 ? device_status_text(&device, reply.result) : reply.detail);
    } else {
        VORL_DEBUG(1, "Back from PR IN call - status OK, processing result of [%s]\n",
                   pr_in_service_action_name(action));
    }
    return reply;
}

pr_reply_t transport_reserve_out(const settings_t &settings, disk_device_t &device,
                                 prout_params_t &params) {
    if (!device.fd) {
        return not_open_reply(device, 0x5f);
    }
    VORL_DEBUG(1, "PR OUT Linux Wrapper: action [%s]\n", pr_out_service_action_name(params.action));
    return reissue_on_device(settings, device, 0x5f,
                             [&](reservation_transport &transport, uint32_t timeout_ms) {
                                 return transport.reserve_out(params, timeout_ms);
                             });
}

pr_reply_t transport_inquiry(const settings_t &settings, disk_device_t &device, uint8_t *data,
                             size_t len) {
    if (!device.fd) {
        return not_open_reply(device, 0x12);
    }
    return reissue_on_device(settings, device, 0x12,
                             [&](reservation_transport &transport, uint32_t timeout_ms) {
                                 return transport.inquiry(data, len, timeout_ms);
                             });
}

device_path_kind_t classify_device_path(const char *path) {
    device_path_kind_t kind;
    kind.multipath = is_multipath_map(path, &kind.scsi_disc);
    return kind;
}

bool scsi_driver_version(const disk_device_t &device, int32_t *version) {
    return sg_driver_version(device, version);
}

const char *device_status_text(const disk_device_t *device, int32_t status) {
    if (device != nullptr && device->multipath) {
        return multipath_result_text(status);
    }
    return scsi_status_text(status);
}

const char *reply_text(const disk_device_t *device, const pr_reply_t &reply) {
    if (reply.status != 0 && reply.result >= 0) {
        return device_status_text(device, reply.status);
    }
    return reply.detail;
}

}  // namespace vorl
