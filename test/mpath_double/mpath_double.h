// State shared between the test doubles of libmpathpersist.so.0 / libudev.so.1 and the tests.
//
// The doubles record what the program passed to each call and answer with canned replies; the
// tests reach this state through mpath_double_state_get() and udev_double_state_get(), looked
// up with dlsym in the same library objects the program loads.
#pragma once

#include <mpath_persist.h>

#include <cstdint>

struct udev;
struct config;

/// What the program passed to one mpath_persistent_reserve_out call.
struct mpath_double_prout_call {
    int fd;
    int rq_servact;
    int rq_scope;
    unsigned int rq_type;
    uint8_t key[8];
    uint8_t sa_key[8];
    uint8_t sa_flags;
    uint32_t num_transportid;
    int noisy;
    int verbose;
};

/// What the program passed to one mpath_persistent_reserve_in call.
struct mpath_double_prin_call {
    int fd;
    int rq_servact;
    bool resp_was_cleared;
    int noisy;
    int verbose;
};

/// What the double saw of the program's exported symbols during a call.
struct mpath_double_program_view {
    struct udev *udev;
    int logsink;
    struct config *conf;
};

/// Maximum calls recorded; later calls are counted but not recorded.
constexpr int kMpathDoubleMaxCalls = 16;

/// Controls, canned replies and records of the libmpathpersist double.
struct mpath_double_state {
    // Controls.
    bool fail_lib_init;
    int prin_result;
    int prout_result;
    /// Results of the first `prin_results_first` PERSISTENT RESERVE IN calls (then prin_result).
    int prin_results_first;
    int prin_results[kMpathDoubleMaxCalls];
    /// Results of the first `prout_results_first` PERSISTENT RESERVE OUT calls (then
    /// prout_result).
    int prout_results_first;
    int prout_results[kMpathDoubleMaxCalls];

    // Records.
    int lib_init_calls;
    int lib_exit_calls;
    struct config *config_handed_out;
    struct config *last_exit_conf;
    struct udev *udev_at_lib_init;
    int prin_calls;
    mpath_double_prin_call prin[kMpathDoubleMaxCalls];
    int prout_calls;
    mpath_double_prout_call prout[kMpathDoubleMaxCalls];
    mpath_double_program_view seen_by_last_call;

    // Canned reply, written into the caller's reply whatever the result; last because the
    // library's reply record ends in a flexible array.
    struct prin_resp prin_reply;
};

/// Controls and records of the libudev double.
struct udev_double_state {
    bool fail_udev_new;
    int udev_new_calls;
    int udev_unref_calls;
    struct udev *context_handed_out;
    struct udev *last_unref;
};

extern "C" {
/// The state of the libmpathpersist double.
mpath_double_state *mpath_double_state_get(void);
/// The state of the libudev double.
udev_double_state *udev_double_state_get(void);
}
