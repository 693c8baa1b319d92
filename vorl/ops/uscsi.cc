// The uSCSI command steps have no work to do on Linux; the dispatcher still calls them in order.
#include "ops/uscsi.h"

namespace vorl {

int uscsi_inquiry(const disk_device_t &) {
    return 1;
}

int uscsi_test_unit_ready(int32_t, const disk_device_t &) {
    return 0;
}

int uscsi_inquiry_chassis(const disk_device_t &) {
    return 0;
}

}  // namespace vorl
