// Test double of libmpathpersist.so.0: records each call, answers with canned replies, and
// calls back into the program the way the real library does.
#include "mpath_double.h"

#include <cstring>

// Defined and exported by the program; this library does not define them, so they resolve only
// when the program exports them.
extern "C" {
extern struct udev *udev;
extern int logsink;
struct config *get_multipath_config(void);
void put_multipath_config(void *conf);
}

// The real configuration is opaque to the program; any distinct object serves as a handle.
struct config {
    int unused;
};

namespace {

mpath_double_state state;
struct config the_config;

void look_at_program() {
    struct config *conf = get_multipath_config();
    state.seen_by_last_call = {udev, logsink, conf};
    put_multipath_config(conf);
}

bool all_zero(const void *p, size_t n) {
    const auto *bytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" {

mpath_double_state *mpath_double_state_get(void) {
    return &state;
}

struct config *mpath_lib_init(void) {
    ++state.lib_init_calls;
    state.udev_at_lib_init = udev;
    if (state.fail_lib_init) {
        return nullptr;
    }
    state.config_handed_out = &the_config;
    return &the_config;
}

int mpath_lib_exit(struct config *conf) {
    ++state.lib_exit_calls;
    state.last_exit_conf = conf;
    return 0;
}

int mpath_persistent_reserve_in(int fd, int rq_servact, struct prin_resp *resp, int noisy,
                                int verbose) {
    if (state.prin_calls < kMpathDoubleMaxCalls) {
        state.prin[state.prin_calls] = {fd, rq_servact, all_zero(resp, sizeof *resp), noisy,
                                        verbose};
    }
    ++state.prin_calls;
    look_at_program();
    // Written on failure too, so that a caller decoding a failed reply would be caught.
    std::memcpy(resp, &state.prin_reply, sizeof *resp);
    // The first `prin_results_first` calls answer from the list, later ones with prin_result.
    const int call = state.prin_calls - 1;
    if (call >= 0 && call < state.prin_results_first && call < kMpathDoubleMaxCalls) {
        return state.prin_results[call];
    }
    return state.prin_result;
}

int mpath_persistent_reserve_out(int fd, int rq_servact, int rq_scope, unsigned int rq_type,
                                 struct prout_param_descriptor *paramp, int noisy, int verbose) {
    if (state.prout_calls < kMpathDoubleMaxCalls) {
        mpath_double_prout_call &call = state.prout[state.prout_calls];
        call = {};
        call.fd = fd;
        call.rq_servact = rq_servact;
        call.rq_scope = rq_scope;
        call.rq_type = rq_type;
        std::memcpy(call.key, paramp->key, sizeof call.key);
        std::memcpy(call.sa_key, paramp->sa_key, sizeof call.sa_key);
        call.sa_flags = paramp->sa_flags;
        call.num_transportid = paramp->num_transportid;
        call.noisy = noisy;
        call.verbose = verbose;
    }
    ++state.prout_calls;
    look_at_program();
    const int call = state.prout_calls - 1;
    if (call >= 0 && call < state.prout_results_first && call < kMpathDoubleMaxCalls) {
        return state.prout_results[call];
    }
    return state.prout_result;
}

}  // extern "C"
