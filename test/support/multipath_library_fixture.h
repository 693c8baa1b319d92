// The multipath transport's tests against the doubles of libmpathpersist.so.0 and libudev.so.1
// (built in test/mpath_double and linked into every test program of the utility): the fixture
// that finds and clears the doubles, and helpers shared by the tests.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "../mpath_double/mpath_double.h"
#include "cli/run.h"
#include "transport/multipath/multipath_transport.h"
#include "vocabulary/log.h"

namespace vorl {

using lines_t = std::vector<std::string>;

/// True when `lines` are `expected`, where an expected line ending in "*" only gives the
/// beginning of its line (the loader's own wording follows it).
inline bool lines_match(const lines_t &lines, const lines_t &expected) {
    if (lines.size() != expected.size()) {
        return false;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &want = expected[i];
        if (want.ends_with('*')) {
            if (!lines[i].starts_with(want.substr(0, want.size() - 1))) {
                return false;
            }
        } else if (lines[i] != want) {
            return false;
        }
    }
    return true;
}

inline constexpr pgr3_key_t kKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
inline constexpr pgr3_key_t kSaKey{0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
inline constexpr char kKeyText[] = "01:23:45:67:89:ab:cd:ef";
inline constexpr int kFd = 42;

inline bool same_key(const uint8_t (&bytes)[8], const pgr3_key_t &key) {
    return std::memcmp(bytes, key.data(), key.size()) == 0;
}

/// The doubles of the multipath libraries, cleared, and a multipath map open on descriptor kFd.
class MultipathLibraryTest : public testing::Test {
  protected:
    void SetUp() override {
        // The same objects the program loads by soname: the doubles when the run path works.
        void *mpath = dlopen("libmpathpersist.so.0", RTLD_NOW);
        ASSERT_NE(mpath, nullptr) << dlerror();
        void *udev_library = dlopen("libudev.so.1", RTLD_NOW);
        ASSERT_NE(udev_library, nullptr) << dlerror();
        auto mpath_state = reinterpret_cast<decltype(&mpath_double_state_get)>(
            dlsym(mpath, "mpath_double_state_get"));
        auto udev_state = reinterpret_cast<decltype(&udev_double_state_get)>(
            dlsym(udev_library, "udev_double_state_get"));
        // Never let the real library run here: it would read the node's multipath configuration.
        ASSERT_NE(mpath_state, nullptr) << "libmpathpersist.so.0 found is not the test double";
        ASSERT_NE(udev_state, nullptr) << "libudev.so.1 found is not the test double";
        mp_ = mpath_state();
        ud_ = udev_state();
        std::memset(static_cast<void *>(mp_), 0, sizeof *mp_);
        *ud_ = {};
        set_debug_level(0);
        device_.path = "/dev/mapper/mpatha";
        device_.multipath = true;
        // The library double never reads the descriptor; it only has to be the device's own.
        device_.fd.reset(::dup2(unique_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), kFd));
        options_.current_device = &device_;
    }

    void TearDown() override {
        set_debug_level(0);
        // Releases the library and restores the default sonames.
        use_multipath_libraries(nullptr, nullptr);
    }

    int32_t reserve_out(uint8_t action, int32_t *status_out = nullptr) {
        prout_params_t params;
        params.key = kKey;
        params.sa_key = kSaKey;
        params.scope = 0;
        params.type = 5;
        params.action = action;
        params.scsi_status = 0x77;  // shows whether the call wrote it
        const int32_t result = multipath_reserve_out(device_, options_.settings.APTPL, &params);
        if (status_out != nullptr) {
            *status_out = params.scsi_status;
        }
        return result;
    }

    /// Issues and decodes one PERSISTENT RESERVE IN as the transport does; `reply_out`, when
    /// given, receives the classified reply after the decoding.
    prin_response_t reserve_in(uint8_t action, int32_t *result_out,
                               pr_reply_t *reply_out = nullptr) {
        prin_response_t response;
        response.action = action;
        *result_out = multipath_reserve_in(device_, action);
        pr_reply_t reply;
        classify_multipath_result(*result_out, reply);
        if (*result_out == 0) {
            decode_multipath_reserve_in(response, reply);
        }
        if (reply_out != nullptr) {
            *reply_out = reply;
        }
        return response;
    }

    mpath_double_state *mp_ = nullptr;
    udev_double_state *ud_ = nullptr;
    disk_device_t device_;
    run_t options_;
};

}  // namespace vorl
