// Reservation commands on an NVMe namespace through the passthrough ioctls.
//
// The block layer's persistent-reservation ioctls (<linux/pr.h>) are not used: the kernels in
// use have no ioctl that reads the keys or the holder (6.17 answers ENOTTY), they answer a
// reservation conflict as a positive 24 with errno 0, and a registration with new key 0 leaves
// the registrant in place with key 0 instead of removing it. The passthrough gives every command
// the controller's own status.
#include "transport/nvme/nvme_transport.h"

#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/nvme/nvme_status.h"
#include "transport/nvme/nvme_wire.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"

namespace vorl {

namespace {

int default_request(int fd, unsigned long request, void *arg) {
    return ::ioctl(fd, request, arg);
}

nvme_request_fn nvme_request = &default_request;

/// The controller behind the block device open on `fd`: the last part of its sysfs `device`
/// link (one fstat and one readlink, no file read).
std::string sysfs_controller(int fd) {
    const int saved = errno;
    struct stat st {};
    std::string controller;
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        char link[64];
        std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u/device", major(st.st_rdev),
                      minor(st.st_rdev));
        char target[256];
        const ssize_t n = ::readlink(link, target, sizeof target);
        if (n > 0 && static_cast<size_t>(n) < sizeof target) {
            const std::string_view text(target, static_cast<size_t>(n));
            controller = text.substr(text.rfind('/') + 1);
        }
    }
    errno = saved;
    return controller;
}

nvme_controller_fn nvme_controller = &sysfs_controller;

/// The controller behind `fd` as the run's memo knows it; empty without a memo, when it cannot
/// be told, or when no memory is left for its name (the namespace then asks for itself).
std::string controller_name(const controller_memo_t *memo, int fd) {
    if (memo == nullptr) {
        return {};
    }
    try {
        return nvme_controller(fd);
    } catch (const std::bad_alloc &) {
        return {};
    }
}

/// Sends one passthrough command (`request` NVME_IOCTL_IO_CMD or NVME_IOCTL_ADMIN_CMD) and
/// classifies what came back.
pr_reply_t issue_once(int fd, unsigned long request, nvme_passthru_cmd &cmd) {
    errno = 0;
    const int result = nvme_request(fd, request, &cmd);
    const int error = errno;
    pr_reply_t reply;
    classify_nvme(result, error, reply);
    errno = error;
    return reply;
}

nvme_passthru_cmd make_command(uint32_t nsid, uint8_t opcode, uint32_t cdw10, uint32_t cdw11,
                               void *data, size_t data_len, uint32_t timeout_ms) {
    nvme_passthru_cmd cmd{};
    cmd.opcode = opcode;
    cmd.nsid = nsid;
    cmd.addr = reinterpret_cast<uintptr_t>(data);
    cmd.data_len = static_cast<uint32_t>(data_len);
    cmd.cdw10 = cdw10;
    cmd.cdw11 = cdw11;
    cmd.timeout_ms = timeout_ms;
    return cmd;
}

/// Marks a reply failed with `detail` (the answer arrived but cannot be used).
void fail_reply(pr_reply_t &reply, const char *detail) {
    reply.outcome = pr_outcome_t::failed;
    std::snprintf(reply.detail, sizeof reply.detail, "%s", detail);
}

/// The reply of an answer known without a command.
pr_reply_t known_reply() {
    pr_reply_t reply;
    reply.outcome = pr_outcome_t::good;
    reply.result = 0;
    return reply;
}

class nvme_transport final : public reservation_transport {
  public:
    nvme_transport(int fd, uint32_t nsid, bool aptpl, controller_memo_t *memo)
        : fd_(fd), nsid_(nsid), aptpl_(aptpl), memo_(memo) {}
    bool is_multipath() const override { return false; }
    uint32_t nvme_namespace() const override { return nsid_; }
    int fd() const override { return fd_; }
    pr_reply_t reserve_in(prin_response_t &response, uint32_t timeout_ms) override;
    pr_reply_t reserve_out(prout_params_t &params, uint32_t timeout_ms) override;
    pr_reply_t inquiry(uint8_t *data, size_t len, uint32_t timeout_ms) override;
    bool reads_path_registration() const override { return true; }
    pr_reply_t read_path_registration(const pgr3_key_t &key, bool &registered,
                                      uint32_t timeout_ms) override;

  private:
    /// One Reservation Report into `buffer`; its bytes that arrived in `received`.
    pr_reply_t report(std::vector<uint8_t> &buffer, size_t &received, uint32_t timeout_ms);
    /// The report decoded, asked for again when it announces more registrants than fit.
    pr_reply_t read_report(nvme_report_t &report, uint32_t timeout_ms);
    pr_reply_t send(const nvme_command_t &command, uint32_t timeout_ms);
    /// The 128-bit host identifier of the controller, kept for the transport's life: from the
    /// run's memo when the controller answered earlier in the run, else asked (Get Features)
    /// and kept in the memo.
    pr_reply_t read_host_id(uint32_t timeout_ms);
    /// Whether the host identifier is a registrant (under `key` when given), told from the
    /// report of the last command when that was a good Reservation Report, else from a new one.
    pr_reply_t host_registration(const pgr3_key_t *key, bool &registered, uint32_t timeout_ms);
    /// REGISTER with both keys zero: conflict when this host is a registrant, good when not.
    pr_reply_t probe_registration(prout_params_t &params, uint32_t timeout_ms);

    int fd_;
    uint32_t nsid_;
    bool aptpl_;
    controller_memo_t *memo_;
    std::optional<std::array<uint8_t, kNvmeHostIdLen>> host_id_;
    /// The decoded report of the last command, while that was a good Reservation Report: the
    /// registrants the holder or the keys were just read from also tell this host's
    /// registration, without a second report. Any other command drops it.
    std::optional<nvme_report_t> last_report_;
};

pr_reply_t nvme_transport::report(std::vector<uint8_t> &buffer, size_t &received,
                                  uint32_t timeout_ms) {
    nvme_passthru_cmd cmd =
        make_command(nsid_, kNvmeReservationReport, nvme_report_cdw10(buffer.size()),
                     kNvmeReportCdw11, buffer.data(), buffer.size(), timeout_ms);
    const pr_reply_t reply = issue_once(fd_, NVME_IOCTL_IO_CMD, cmd);
    // The driver transfers the whole buffer; a smaller length handed back bounds the bytes
    // that are data.
    received = std::min<size_t>(buffer.size(), cmd.data_len);
    return reply;
}

pr_reply_t nvme_transport::read_report(nvme_report_t &decoded, uint32_t timeout_ms) {
    std::vector<uint8_t> buffer(kNvmeReportBufferLen);
    size_t received = 0;
    pr_reply_t reply = report(buffer, received, timeout_ms);
    if (reply.outcome != pr_outcome_t::good) {
        return reply;
    }
    if (!nvme_decode_report(buffer.data(), received, decoded)) {
        fail_reply(reply, "short Reservation Report");
        return reply;
    }
    const size_t room = (buffer.size() - kNvmeReportHeaderLen) / kNvmeRegistrantLen;
    if (decoded.announced > room && received == buffer.size()) {
        VORL_DEBUG(1, "Reservation Report announces %u registrants - asking for all of them\n",
                   static_cast<unsigned>(decoded.announced));
        buffer.assign(kNvmeReportHeaderLen + kNvmeRegistrantLen * decoded.announced, 0);
        reply = report(buffer, received, timeout_ms);
        if (reply.outcome != pr_outcome_t::good) {
            return reply;
        }
        if (!nvme_decode_report(buffer.data(), received, decoded)) {
            fail_reply(reply, "short Reservation Report");
        }
    }
    return reply;
}

pr_reply_t nvme_transport::reserve_in(prin_response_t &response, uint32_t timeout_ms) {
    const uint8_t action = response.action;
    response = prin_response_t{};
    response.action = action;
    last_report_.reset();
    nvme_report_t decoded;
    pr_reply_t reply;
    try {
        reply = read_report(decoded, timeout_ms);
        if (reply.outcome != pr_outcome_t::good) {
            return reply;
        }
        if (action == PR_IN_READ_KEYS &&
            !nvme_report_keys(decoded, response.prin_union.prin_response_read_keys)) {
            response.prin_union.prin_response_read_keys = prin_response_read_keys_t{};
            fail_reply(reply, "Reservation Report without all of its registrants");
        } else if (action == PR_IN_READ_RESERVATION &&
                   !nvme_report_reservation(decoded, response.prin_union.prin_response_read_resv)) {
            response.prin_union.prin_response_read_resv = prin_response_read_resv_t{};
            fail_reply(reply, "Reservation Report without a usable holder");
        }
    } catch (const std::bad_alloc &) {
        VORL_DEBUG(1,
                   "Out of memory decoding the Reservation Report - treating it as not issued\n");
        mark_keys_undecoded(response, reply);
        return reply;
    }
    VORL_DEBUG(1, "NVMe report: generation %u, type %u, %zu of %u registrants\n",
               static_cast<unsigned>(decoded.generation), static_cast<unsigned>(decoded.type),
               decoded.registrants.size(), static_cast<unsigned>(decoded.announced));
    if (reply.outcome == pr_outcome_t::good) {
        last_report_ = std::move(decoded);
    }
    return reply;
}

pr_reply_t nvme_transport::send(const nvme_command_t &command, uint32_t timeout_ms) {
    std::array<uint8_t, 16> data = command.data;
    nvme_passthru_cmd cmd = make_command(nsid_, command.opcode, command.cdw10, command.cdw11,
                                         data.data(), command.data_len, timeout_ms);
    VORL_DEBUG(2, "NVMe command %#x cdw10 %#x on namespace %u\n",
               static_cast<unsigned>(command.opcode), static_cast<unsigned>(command.cdw10),
               static_cast<unsigned>(nsid_));
    return issue_once(fd_, NVME_IOCTL_IO_CMD, cmd);
}

pr_reply_t nvme_transport::read_host_id(uint32_t timeout_ms) {
    if (host_id_) {
        return known_reply();
    }
    const std::string controller = controller_name(memo_, fd_);
    if (!controller.empty()) {
        host_id_ = memo_->host_id(controller);
        if (host_id_) {
            VORL_DEBUG(2, "NVMe host identifier of controller %s known from this run\n",
                       controller.c_str());
            return known_reply();
        }
    }
    std::array<uint8_t, kNvmeHostIdLen> id{};
    nvme_passthru_cmd cmd =
        make_command(0, kNvmeAdminGetFeatures, kNvmeFeatureHostIdentifier,
                     kNvmeExtendedHostIdentifier, id.data(), id.size(), timeout_ms);
    const pr_reply_t reply = issue_once(fd_, NVME_IOCTL_ADMIN_CMD, cmd);
    if (reply.outcome == pr_outcome_t::good) {
        host_id_ = id;
        try {
            if (!controller.empty()) {
                memo_->keep_host_id(controller, id);
            }
        } catch (const std::bad_alloc &) {
            // Not kept: the next namespace of the controller asks again.
        }
    }
    return reply;
}

pr_reply_t nvme_transport::host_registration(const pgr3_key_t *key, bool &registered,
                                             uint32_t timeout_ms) {
    registered = false;
    // Taken first: whatever this attempt ends with, a later one reads a report of its own.
    std::optional<nvme_report_t> decoded = std::exchange(last_report_, std::nullopt);
    pr_reply_t reply = read_host_id(timeout_ms);
    if (reply.outcome != pr_outcome_t::good) {
        return reply;
    }
    if (!decoded) {
        try {
            decoded.emplace();
            reply = read_report(*decoded, timeout_ms);
        } catch (const std::bad_alloc &) {
            reply = pr_reply_t{};
            fail_reply(reply, "out of memory reading the Reservation Report");
            return reply;
        }
        if (reply.outcome != pr_outcome_t::good) {
            return reply;
        }
    }
    const std::optional<bool> found = nvme_host_registered(*decoded, *host_id_, key);
    if (!found) {
        fail_reply(reply, "Reservation Report without all of its registrants");
        return reply;
    }
    registered = *found;
    std::snprintf(reply.detail, sizeof reply.detail, "host identifier %s",
                  registered ? "registered" : "not registered");
    return reply;
}

pr_reply_t nvme_transport::probe_registration(prout_params_t &params, uint32_t timeout_ms) {
    params.scsi_status = 0;
    bool registered = false;
    pr_reply_t reply = host_registration(nullptr, registered, timeout_ms);
    if (reply.outcome == pr_outcome_t::good && registered) {
        classify_nvme(kNvmeStatusReservationConflict, 0, reply);
        params.scsi_status = static_cast<uint8_t>(reply.status);
        std::snprintf(reply.detail, sizeof reply.detail, "host identifier registered");
    }
    return reply;
}

pr_reply_t nvme_transport::read_path_registration(const pgr3_key_t &key, bool &registered,
                                                  uint32_t timeout_ms) {
    return host_registration(&key, registered, timeout_ms);
}

pr_reply_t nvme_transport::reserve_out(prout_params_t &params, uint32_t timeout_ms) {
    const pgr3_key_t zero{};
    if (params.action == PR_OUT_REGISTER && params.key == zero && params.sa_key == zero) {
        return probe_registration(params, timeout_ms);
    }
    last_report_.reset();
    const char *why = nullptr;
    const std::optional<nvme_prout_plan_t> plan = nvme_prout_plan(params, aptpl_, &why);
    if (!plan) {
        pr_reply_t reply;
        reply.result = -1;
        reply.error = EINVAL;
        fail_reply(reply, why);
        params.scsi_status = 0;
        errno = EINVAL;
        return reply;
    }
    pr_reply_t reply = send(plan->first, timeout_ms);
    if (reply.outcome == pr_outcome_t::reservation_conflict && plan->after_conflict) {
        reply = send(*plan->after_conflict, timeout_ms);
    }
    params.scsi_status = static_cast<uint8_t>(reply.status);
    return reply;
}

pr_reply_t nvme_transport::inquiry(uint8_t *data, size_t len, uint32_t timeout_ms) {
    last_report_.reset();
    std::vector<uint8_t> identify(kNvmeIdentifyLen);
    constexpr uint32_t kIdentifyController = 1;
    nvme_passthru_cmd cmd = make_command(0, kNvmeAdminIdentify, kIdentifyController, 0,
                                         identify.data(), identify.size(), timeout_ms);
    const pr_reply_t reply = issue_once(fd_, NVME_IOCTL_ADMIN_CMD, cmd);
    if (reply.outcome == pr_outcome_t::good) {
        nvme_identify_to_inquiry(identify.data(), std::min<size_t>(identify.size(), cmd.data_len),
                                 data, len);
    }
    return reply;
}

}  // namespace

uint32_t nvme_namespace_id(int fd) {
    const int saved = errno;
    const int nsid = nvme_request(fd, NVME_IOCTL_ID, nullptr);
    errno = saved;
    return nsid > 0 ? static_cast<uint32_t>(nsid) : 0;
}

std::unique_ptr<reservation_transport> make_nvme_transport(int fd, uint32_t nsid, bool aptpl,
                                                           controller_memo_t *memo) {
    return std::make_unique<nvme_transport>(fd, nsid, aptpl, memo);
}

nvme_request_fn nvme_set_request(nvme_request_fn fn) {
    const nvme_request_fn previous = nvme_request;
    nvme_request = fn != nullptr ? fn : &default_request;
    return previous;
}

nvme_controller_fn nvme_set_controller_lookup(nvme_controller_fn fn) {
    const nvme_controller_fn previous = nvme_controller;
    nvme_controller = fn != nullptr ? fn : &sysfs_controller;
    return previous;
}

}  // namespace vorl
