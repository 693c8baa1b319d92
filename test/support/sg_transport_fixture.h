// A logical unit of the software SCSI target reached through the SG_IO transport, and the small
// helpers the transport's tests share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <string>
#include <vector>

#include "debug_output.h"
#include "soft_scsi_target.h"
#include "transport/device_transport.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace sg_test {

using Bytes = std::vector<uint8_t>;

inline constexpr pgr3_key_t kKeyA{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
inline constexpr pgr3_key_t kKeyB{0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
inline constexpr pgr3_key_t kKeyC{0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c};
inline constexpr pgr3_key_t kZero{};

/// Lines of `lines` that begin with `prefix`.
inline std::vector<std::string> lines_starting(const std::vector<std::string> &lines,
                                               const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : lines) {
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

inline bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

inline Bytes bytes(const pgr3_key_t &key) {
    return Bytes(key.begin(), key.end());
}

/// What a PERSISTENT RESERVE OUT came back with: the transport's result, the status it
/// recorded and errno right after the call.
struct Outcome {
    int32_t result;
    uint8_t status;
    int error;
};

/// One logical unit with two host paths; the current device is host A's path.
class SgTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host_a = lun.add_path();
        host_b = lun.add_path();
        use(host_a);
    }

    void use(int nexus) {
        dev.fd = lun.open(nexus);
        ASSERT_TRUE(dev.fd);
        dev.path = lun.path(nexus);
        opts.current_device = &dev;
    }

    Outcome prout(uint8_t action, const pgr3_key_t &key, const pgr3_key_t &sa_key = kZero,
                  uint8_t type = 0, uint8_t scope = 0) {
        prout_params_t p;
        p.action = action;
        p.key = key;
        p.sa_key = sa_key;
        p.type = type;
        p.scope = scope;
        const int32_t rc = transport_reserve_out(opts.settings, dev, p).result;
        return {rc, p.scsi_status, errno};
    }

    /// Sends `action` from `nexus`, then returns to host A.
    Outcome prout_from(int nexus, uint8_t action, const pgr3_key_t &key,
                       const pgr3_key_t &sa_key = kZero, uint8_t type = 0) {
        use(nexus);
        const Outcome o = prout(action, key, sa_key, type);
        use(host_a);
        return o;
    }

    prin_response_t prin(uint8_t action, int32_t *rc = nullptr) {
        prin_response_t r;
        r.action = action;
        const int32_t result = transport_reserve_in(opts.settings, dev, r).result;
        if (rc != nullptr) {
            *rc = result;
        }
        return r;
    }

    prin_response_read_keys_t read_keys(int32_t *rc = nullptr) {
        return prin(PR_IN_READ_KEYS, rc).prin_union.prin_response_read_keys;
    }
    prin_response_read_resv_t read_resv(int32_t *rc = nullptr) {
        return prin(PR_IN_READ_RESERVATION, rc).prin_union.prin_response_read_resv;
    }

    soft_scsi::soft_scsi_target lun;
    int host_a = -1;
    int host_b = -1;
    disk_device_t dev;
    run_t opts;
};

}  // namespace sg_test

}  // namespace vorl
