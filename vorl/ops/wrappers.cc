// The two entries through which the reservation operations send PERSISTENT RESERVE IN and OUT
// to the open disc.
#include "ops/wrappers.h"

#include <cstdio>
#include <cstdlib>

#include "transport/device_transport.h"
#include "transport/reservation_transport.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"

namespace vorl {

namespace {

/// Every caller opens the device first; a closed one is a programming error, so stop at once.
void require_open_device(const disk_device_t &device, const char *function) {
    if (!device.fd) {
        fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", __FILE_NAME__, function,
                "options_tab->current_device->fd != -1");
        abort();
    }
}

}  // namespace

int32_t pgr3_reserve_out_wrapper(const settings_t &settings, disk_device_t &device,
                                 prout_params_t *prout_params, pr_reply_t *reply) {
    require_open_device(device, __func__);
    VORL_DEBUG(1, "PR OUT Linux Wrapper: action [%s]\n",
               pr_out_service_action_name(prout_params->action));
    return linux_reserve_out(settings, device, prout_params, reply);
}

int32_t pgr3_reserve_in_wrapper(const settings_t &settings, disk_device_t &device,
                                prin_response_t *prin_response, pr_reply_t *reply) {
    require_open_device(device, __func__);
    VORL_DEBUG(1, "PR IN Linux Wrapper: action [%s]\n",
               pr_in_service_action_name(prin_response->action));
    return linux_reserve_in(settings, device, prin_response, reply);
}

}  // namespace vorl
