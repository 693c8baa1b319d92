// Test double of libudev.so.1: hands out a context object and records its release.
#include <libudev.h>

#include "mpath_double.h"

// The real context is opaque to the program; any distinct object serves.
struct udev {
    int unused;
};

namespace {

udev_double_state state;
struct udev the_context;

}  // namespace

extern "C" {

udev_double_state *udev_double_state_get(void) {
    return &state;
}

struct udev *udev_new(void) {
    ++state.udev_new_calls;
    if (state.fail_udev_new) {
        return nullptr;
    }
    state.context_handed_out = &the_context;
    return &the_context;
}

struct udev *udev_unref(struct udev *context) {
    ++state.udev_unref_calls;
    state.last_unref = context;
    return nullptr;
}

}  // extern "C"
