// Placeholder until the SG_IO transport lands.
#include "vorl_linux_sg.h"

int32_t vorl_linux_reserve_in(options_t *, prin_response_t *) { return -1; }
int32_t vorl_linux_reserve_out(options_t *, prout_params_t *) { return -1; }
int32_t vorl_linux_sg_ioctl(options_t *, const uint8_t *, int32_t, void *, int32_t, int32_t,
                            uint8_t *) {
    return -1;
}
boolean_t vorl_linux_sg_version(options_t *, int32_t *v) {
    *v = 0;
    return B_FALSE;
}
