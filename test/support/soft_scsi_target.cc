// Software SCSI logical unit with SPC-3/SPC-4 persistent reservations, answering SG_IO requests.
#include "soft_scsi_target.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "transport/sg/sg_transport.h"

namespace vorl {

namespace soft_scsi {
namespace {

// Additional sense codes used by the device server.
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
constexpr uint8_t kAscParameterListLength = 0x1a;
constexpr uint8_t kAscParameterList = 0x26;  // ASCQ 00h invalid field, 04h invalid release
constexpr uint8_t kAscReservations = 0x2a;   // ASCQ 03h/04h/05h
constexpr uint8_t kAscqReservationsPreempted = 0x03;
constexpr uint8_t kAscqReservationsReleased = 0x04;
constexpr uint8_t kAscqRegistrationsPreempted = 0x05;
constexpr uint8_t kAscqInvalidRelease = 0x04;

constexpr uint8_t kDriverSense = 0x08;
constexpr uint16_t kDidTimeOut = 0x03;
constexpr size_t kInquiryLength = 96;

std::vector<soft_scsi_target *> &installed_targets() {
    static std::vector<soft_scsi_target *> targets;
    return targets;
}

sg_request_fn &previous_request_fn() {
    static sg_request_fn fn = nullptr;
    return fn;
}

std::string fd_path(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n < 0) {
        return {};
    }
    return std::string(target, static_cast<size_t>(n));
}

int target_request(int fd, unsigned long request, void *arg) {
    const std::string path = fd_path(fd);
    if (!path.empty()) {
        for (soft_scsi_target *target : installed_targets()) {
            for (int i = 0; i < target->path_count(); ++i) {
                if (target->path(i) == path) {
                    return target->handle(i, request, arg);
                }
            }
        }
    }
    errno = ENOTTY;
    return -1;
}

bool is_zero(const pgr3_key_t &key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

pgr3_key_t key_at(const std::vector<uint8_t> &bytes, size_t offset) {
    pgr3_key_t key{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    return key;
}

bool valid_type(uint8_t type) {
    return type == kTypeWE || type == kTypeEA || type == kTypeWERO || type == kTypeEARO ||
           type == kTypeWEAR || type == kTypeEAAR;
}

bool matches(const match_t &m, int nexus, const std::vector<uint8_t> &cdb) {
    if (m.nexus >= 0 && m.nexus != nexus) {
        return false;
    }
    if (m.opcode >= 0 && (cdb.empty() || cdb[0] != m.opcode)) {
        return false;
    }
    if (m.service_action >= 0 && (cdb.size() < 2 || (cdb[1] & 0x1f) != m.service_action)) {
        return false;
    }
    return true;
}

std::string padded(const std::string &text, size_t width) {
    std::string out = text.substr(0, std::min(text.size(), width));
    out.resize(width, ' ');
    return out;
}

std::vector<uint8_t> sense_bytes(const sense_t &sense) {
    const uint8_t rc = sense.response_code & 0x7f;
    if (rc == 0x72 || rc == 0x73) {
        return {sense.response_code,
                static_cast<uint8_t>(sense.key & 0x0f),
                sense.asc,
                sense.ascq,
                0,
                0,
                0,
                0};
    }
    std::vector<uint8_t> fixed(18, 0);
    fixed[0] = sense.response_code;
    fixed[2] = sense.key & 0x0f;
    fixed[7] = 10;
    fixed[12] = sense.asc;
    fixed[13] = sense.ascq;
    return fixed;
}

void illegal(bool descriptor, uint8_t asc, uint8_t ascq, uint8_t &status,
             std::optional<sense_t> &sense) {
    status = kCheckCondition;
    sense = sense_t{kIllegalRequest, asc, ascq, static_cast<uint8_t>(descriptor ? 0x72 : 0x70)};
}

// The errno SG_IO fails with for a header the driver does not take, 0 for one it does.
int header_error(const sg_io_hdr_t &hdr) {
    if (hdr.interface_id != 'S') {
        return ENOSYS;
    }
    if (hdr.cmdp == nullptr || hdr.cmd_len < 6 || hdr.cmd_len > 16) {
        return EMSGSIZE;
    }
    if (hdr.iovec_count != 0) {
        return EINVAL;
    }
    return 0;
}

// Writes the sense bytes into the caller's sense buffer, at most `mx_sb_len`; `sense_len`, when
// >= 0, is the count to write instead of the sense's own length (zero-padded).
void write_sense(sg_io_hdr_t &hdr, const sense_t &sense, int sense_len) {
    std::vector<uint8_t> bytes = sense_bytes(sense);
    size_t len = bytes.size();
    if (sense_len >= 0) {
        len = static_cast<size_t>(sense_len);
        bytes.resize(std::max(bytes.size(), len), 0);
    }
    len = std::min<size_t>(len, hdr.mx_sb_len);
    if (hdr.sbp != nullptr && len > 0) {
        std::memcpy(hdr.sbp, bytes.data(), len);
    }
    hdr.sb_len_wr = static_cast<unsigned char>(len);
    hdr.driver_status = kDriverSense;
}

// Delivers at most `deliver` bytes of `data` and reports the rest of the transfer as residual;
// `fill`, when set, overwrites the bytes not delivered.
void write_data_in(sg_io_hdr_t &hdr, const std::vector<uint8_t> &data, uint32_t deliver,
                   std::optional<uint8_t> fill) {
    const size_t n = std::min<size_t>(data.size(), deliver);
    auto *dst = static_cast<uint8_t *>(hdr.dxferp);
    if (n > 0) {
        std::memcpy(dst, data.data(), n);
    }
    if (fill) {
        std::memset(dst + n, *fill, hdr.dxfer_len - n);
    }
    hdr.resid = static_cast<int>(hdr.dxfer_len - n);
}

}  // namespace

struct soft_scsi_target::reply_t {
    uint8_t status = kGood;
    std::optional<sense_t> sense;
    int sense_len = -1;
    std::vector<uint8_t> data_in;
    bool executed = false;
    /// Host-side error of the transport (the command then delivers no data).
    uint16_t host_status = 0;
    /// Data-in bytes delivered at most, and what overwrites the rest of the buffer.
    uint32_t deliver = 0;
    std::optional<uint8_t> fill;
};

/// A PERSISTENT RESERVE OUT as the device server takes it: the request's CDB and parameter list
/// fields, and the registration of the nexus it arrived on.
struct soft_scsi_target::prout_command_t : prout_request_t {
    /// Index of the nexus's registration, -1 when it has none.
    int index = -1;
    /// True when the nexus is registered with `key`.
    bool key_matches = false;
};

soft_scsi_target::soft_scsi_target() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "soft_scsi.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    dir_ = std::filesystem::canonical(tmpl);
    install();
}

soft_scsi_target::~soft_scsi_target() {
    uninstall();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int soft_scsi_target::add_path() {
    const int nexus = path_count();
    const std::filesystem::path file = dir_ / ("path" + std::to_string(nexus));
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "creating a target path");
    }
    ::close(fd);
    paths_.push_back(file.string());
    pending_ua_.emplace_back();
    return nexus;
}

const std::string &soft_scsi_target::path(int nexus) const {
    return paths_.at(static_cast<size_t>(nexus));
}

unique_fd soft_scsi_target::open(int nexus) const {
    return unique_fd(::open(path(nexus).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

void soft_scsi_target::install() {
    if (installed_) {
        return;
    }
    auto &targets = installed_targets();
    if (targets.empty()) {
        previous_request_fn() = linux_set_sg_request(&target_request);
    }
    targets.push_back(this);
    installed_ = true;
}

void soft_scsi_target::uninstall() {
    if (!installed_) {
        return;
    }
    auto &targets = installed_targets();
    std::erase(targets, this);
    if (targets.empty()) {
        linux_set_sg_request(previous_request_fn());
    }
    installed_ = false;
}

// ---- State ----

int soft_scsi_target::find_registration(int nexus) const {
    for (size_t i = 0; i < registrations_.size(); ++i) {
        if (registrations_[i].nexus == nexus) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<pgr3_key_t> soft_scsi_target::registration(int nexus) const {
    const int i = find_registration(nexus);
    if (i < 0) {
        return std::nullopt;
    }
    return registrations_[static_cast<size_t>(i)].key;
}

std::vector<pgr3_key_t> soft_scsi_target::registered_keys() const {
    std::vector<pgr3_key_t> keys;
    for (const auto &r : registrations_) {
        keys.push_back(r.key);
    }
    return keys;
}

bool soft_scsi_target::all_registrants_type() const {
    return type_ == kTypeWEAR || type_ == kTypeEAAR;
}

std::optional<int> soft_scsi_target::holder() const {
    if (!reserved_) {
        return std::nullopt;
    }
    return holder_nexus_;
}

bool soft_scsi_target::is_holder(int nexus) const {
    if (!reserved_) {
        return false;
    }
    if (all_registrants_type()) {
        return find_registration(nexus) >= 0;
    }
    return holder_nexus_ == nexus;
}

std::optional<pgr3_key_t> soft_scsi_target::holder_key() const {
    if (!reserved_) {
        return std::nullopt;
    }
    if (all_registrants_type() && all_registrants_key_zero_) {
        return pgr3_key_t{};
    }
    return registration(holder_nexus_).value_or(pgr3_key_t{});
}

std::vector<sense_t> soft_scsi_target::pending_unit_attentions(int nexus) const {
    return pending_ua_.at(static_cast<size_t>(nexus));
}

void soft_scsi_target::set_registration(int nexus, const pgr3_key_t &key) {
    const int i = find_registration(nexus);
    if (i >= 0) {
        registrations_[static_cast<size_t>(i)].key = key;
    } else {
        registrations_.push_back({nexus, key});
    }
    ++generation_;
}

void soft_scsi_target::set_reservation(int nexus, uint8_t type, uint8_t scope) {
    if (find_registration(nexus) < 0) {
        throw std::logic_error("set_reservation: the nexus is not registered");
    }
    reserved_ = true;
    holder_nexus_ = nexus;
    type_ = type;
    scope_ = scope;
}

void soft_scsi_target::queue_ua(int nexus, uint8_t asc, uint8_t ascq) {
    pending_ua_.at(static_cast<size_t>(nexus)).push_back({kUnitAttention, asc, ascq, 0x70});
}

void soft_scsi_target::raise_unit_attention(int nexus, uint8_t asc, uint8_t ascq) {
    if (nexus >= 0) {
        queue_ua(nexus, asc, ascq);
        return;
    }
    for (int i = 0; i < path_count(); ++i) {
        queue_ua(i, asc, ascq);
    }
}

void soft_scsi_target::clear_unit_attentions() {
    for (auto &queue : pending_ua_) {
        queue.clear();
    }
}

void soft_scsi_target::set_inquiry(const std::string &vendor, const std::string &product,
                                   const std::string &revision) {
    vendor_ = padded(vendor, 8);
    product_ = padded(product, 16);
    revision_ = padded(revision, 4);
}

void soft_scsi_target::release_reservation() {
    reserved_ = false;
    holder_nexus_ = -1;
    type_ = 0;
    scope_ = 0;
}

void soft_scsi_target::unregister_index(size_t index, bool release_if_holder) {
    const int nexus = registrations_[index].nexus;
    registrations_.erase(registrations_.begin() + static_cast<std::ptrdiff_t>(index));
    if (!reserved_ || !release_if_holder) {
        return;
    }
    if (all_registrants_type()) {
        // An all-registrants reservation lasts while any registration is left.
        if (registrations_.empty()) {
            release_reservation();
        } else if (holder_nexus_ == nexus) {
            holder_nexus_ = registrations_.front().nexus;
        }
        return;
    }
    if (holder_nexus_ == nexus) {
        const bool registrants_only = type_ == kTypeWERO || type_ == kTypeEARO;
        release_reservation();
        if (registrants_only) {
            for (const auto &r : registrations_) {
                queue_ua(r.nexus, kAscReservations, kAscqReservationsReleased);
            }
        }
    }
}

// ---- Faults ----

soft_scsi_target::fault_t soft_scsi_target::make_fault(fault_kind_t kind, int times,
                                                       match_t match) {
    fault_t f;
    f.kind = kind;
    f.times = times;
    f.match = match;
    return f;
}

void soft_scsi_target::fail_request(int error, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::request_error, times, match);
    f.error = error;
    faults_.push_back(f);
}

void soft_scsi_target::unit_attention(int times, match_t match, uint8_t asc, uint8_t ascq,
                                      uint8_t response_code) {
    fault_t f = make_fault(fault_kind_t::check_condition, times, match);
    f.sense = {kUnitAttention, asc, ascq, response_code};
    faults_.push_back(f);
}

void soft_scsi_target::check_condition(sense_t sense, int times, match_t match, int sense_len) {
    fault_t f = make_fault(fault_kind_t::check_condition, times, match);
    f.sense = sense;
    f.sense_len = sense_len;
    faults_.push_back(f);
}

void soft_scsi_target::reply_status(uint8_t status, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::status, times, match);
    f.status = status;
    faults_.push_back(f);
}

void soft_scsi_target::canned_reply(std::vector<uint8_t> data, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::canned, times, match);
    f.data = std::move(data);
    faults_.push_back(f);
}

void soft_scsi_target::truncate_reply(uint32_t max_bytes, int times, match_t match,
                                      std::optional<uint8_t> fill_rest) {
    fault_t f = make_fault(fault_kind_t::truncate, times, match);
    f.value = max_bytes;
    f.fill = fill_rest;
    faults_.push_back(f);
}

void soft_scsi_target::lie_additional_length(uint32_t additional_length, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::lie_length, times, match);
    f.value = additional_length;
    faults_.push_back(f);
}

void soft_scsi_target::complete_with_sense(sense_t sense, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::completion_sense, times, match);
    f.sense = sense;
    faults_.push_back(f);
}

void soft_scsi_target::clear_faults() {
    faults_.clear();
}

// ---- Log ----

std::vector<request_t> soft_scsi_target::requests(uint8_t opcode, int service_action) const {
    std::vector<request_t> out;
    for (const auto &r : log_) {
        if (r.request == SG_IO && matches({-1, opcode, service_action}, r.nexus, r.cdb)) {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<prout_request_t> soft_scsi_target::prout_log() const {
    std::vector<prout_request_t> out;
    for (const auto &r : requests(kPersistentReserveOut)) {
        prout_request_t p;
        p.nexus = r.nexus;
        p.action = r.cdb.size() > 1 ? r.cdb[1] & 0x1f : 0;
        p.scope = r.cdb.size() > 2 ? static_cast<uint8_t>(r.cdb[2] >> 4) : 0;
        p.type = r.cdb.size() > 2 ? r.cdb[2] & 0x0f : 0;
        if (r.data_out.size() >= 24) {
            p.key = key_at(r.data_out, 0);
            p.sa_key = key_at(r.data_out, 8);
            p.aptpl = (r.data_out[20] & 0x01) != 0;
        }
        p.status = r.status;
        out.push_back(p);
    }
    return out;
}

// ---- Requests ----

void soft_scsi_target::host_error(uint16_t host_status, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::host_error, times, match);
    f.value = host_status;
    faults_.push_back(f);
}

void soft_scsi_target::hang(std::chrono::milliseconds duration, int times, match_t match) {
    fault_t f = make_fault(fault_kind_t::hang, times, match);
    f.duration = duration;
    faults_.push_back(f);
}

int soft_scsi_target::handle(int nexus, unsigned long request, void *arg) {
    std::unique_lock<std::mutex> lock(mutex_);
    return handle_locked(nexus, request, arg, lock);
}

int soft_scsi_target::refuse_request(request_t &rec, int error) {
    rec.result = -1;
    rec.error = error;
    log_.push_back(rec);
    errno = error;
    return -1;
}

int soft_scsi_target::answer_version_request(request_t &rec, void *arg) {
    if (!sg_version_) {
        return refuse_request(rec, ENOTTY);
    }
    *static_cast<int *>(arg) = *sg_version_;
    log_.push_back(rec);
    return 0;
}

soft_scsi_target::fault_t *soft_scsi_target::find_deciding_fault(int nexus,
                                                                 const std::vector<uint8_t> &cdb) {
    for (auto &f : faults_) {
        const bool deciding = f.kind != fault_kind_t::truncate &&
                              f.kind != fault_kind_t::lie_length &&
                              f.kind != fault_kind_t::completion_sense;
        if (deciding && f.times != 0 && matches(f.match, nexus, cdb)) {
            return &f;
        }
    }
    return nullptr;
}

void soft_scsi_target::use_fault(fault_t &fault) {
    if (fault.times > 0) {
        --fault.times;
    }
}

void soft_scsi_target::apply_deciding_fault(const fault_t &fault, reply_t &reply,
                                            std::unique_lock<std::mutex> &lock) {
    switch (fault.kind) {
        case fault_kind_t::host_error:
            reply.host_status = static_cast<uint16_t>(fault.value);
            break;
        case fault_kind_t::hang: {
            // The fault may move while the lock is open: only its copy is used.
            const std::chrono::milliseconds duration = fault.duration;
            lock.unlock();
            std::this_thread::sleep_for(duration);
            lock.lock();
            reply.host_status = kDidTimeOut;
            break;
        }
        case fault_kind_t::check_condition:
            reply.status = kCheckCondition;
            reply.sense = fault.sense;
            reply.sense_len = fault.sense_len;
            break;
        case fault_kind_t::status:
            reply.status = fault.status;
            break;
        case fault_kind_t::canned:
            reply.data_in = fault.data;
            break;
        default:
            break;
    }
}

bool soft_scsi_target::report_unit_attention(int nexus, uint8_t opcode, reply_t &reply) {
    auto &queue = pending_ua_[static_cast<size_t>(nexus)];
    if (opcode == kInquiry || queue.empty()) {
        return false;
    }
    reply.status = kCheckCondition;
    reply.sense = queue.front();
    reply.sense->response_code = descriptor_sense_ ? 0x72 : 0x70;
    queue.erase(queue.begin());
    return true;
}

void soft_scsi_target::apply_data_faults(int nexus, const std::vector<uint8_t> &cdb,
                                         reply_t &reply) {
    for (auto &f : faults_) {
        if (f.times == 0 || !matches(f.match, nexus, cdb)) {
            continue;
        }
        if (f.kind == fault_kind_t::lie_length) {
            use_fault(f);
            if (reply.data_in.size() < 8) {
                reply.data_in.resize(8, 0);
            }
            for (int i = 0; i < 4; ++i) {
                reply.data_in[4 + static_cast<size_t>(i)] =
                    static_cast<uint8_t>(f.value >> (24 - 8 * i));
            }
        } else if (f.kind == fault_kind_t::truncate) {
            use_fault(f);
            reply.deliver = std::min(reply.deliver, f.value);
            reply.fill = f.fill;
        } else if (f.kind == fault_kind_t::completion_sense && reply.executed) {
            use_fault(f);
            reply.status = kCheckCondition;
            reply.sense = f.sense;
        }
    }
}

void soft_scsi_target::write_reply_header(sg_io_hdr_t &hdr, bool data_in, const reply_t &reply,
                                          request_t &rec) {
    hdr.status = reply.status;
    hdr.masked_status = static_cast<unsigned char>((reply.status >> 1) & 0x7f);
    hdr.msg_status = 0;
    hdr.host_status = reply.host_status;
    hdr.driver_status = 0;
    hdr.sb_len_wr = 0;
    hdr.duration = 0;
    hdr.resid = 0;
    if (reply.sense) {
        write_sense(hdr, *reply.sense, reply.sense_len);
        rec.sense = reply.sense;
    }
    if (data_in) {
        write_data_in(hdr, reply.data_in, reply.deliver, reply.fill);
    }
    const bool check = reply.status != kGood || hdr.sb_len_wr > 0;
    hdr.info = check ? SG_INFO_CHECK : SG_INFO_OK;
}

int soft_scsi_target::handle_locked(int nexus, unsigned long request, void *arg,
                                    std::unique_lock<std::mutex> &lock) {
    request_t rec;
    rec.nexus = nexus;
    rec.request = request;
    if (request == SG_GET_VERSION_NUM) {
        return answer_version_request(rec, arg);
    }
    if (request != SG_IO) {
        return refuse_request(rec, ENOTTY);
    }

    auto *hdr = static_cast<sg_io_hdr_t *>(arg);
    rec.hdr_in = *hdr;
    if (const int error = header_error(*hdr); error != 0) {
        return refuse_request(rec, error);
    }
    rec.cdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
    if (hdr->dxfer_len > 0 && hdr->dxferp == nullptr) {
        return refuse_request(rec, EFAULT);
    }
    const bool data_in =
        hdr->dxfer_direction == SG_DXFER_FROM_DEV || hdr->dxfer_direction == SG_DXFER_TO_FROM_DEV;
    if (hdr->dxfer_direction == SG_DXFER_TO_DEV && hdr->dxfer_len > 0) {
        const auto *p = static_cast<const uint8_t *>(hdr->dxferp);
        rec.data_out.assign(p, p + hdr->dxfer_len);
    }

    // The first matching deciding fault chooses the answer; data faults apply to the reply of a
    // command that is answered with data.
    reply_t reply;
    std::optional<fault_kind_t> decided_by;
    if (fault_t *decisive = find_deciding_fault(nexus, rec.cdb); decisive != nullptr) {
        decided_by = decisive->kind;
        use_fault(*decisive);
        if (decisive->kind == fault_kind_t::request_error) {
            return refuse_request(rec, decisive->error);
        }
        apply_deciding_fault(*decisive, reply, lock);
    } else if (!report_unit_attention(nexus, rec.cdb[0], reply)) {
        execute(nexus, rec.cdb, rec.data_out, reply);
    }
    reply.deliver = data_in && reply.host_status == 0 ? hdr->dxfer_len : 0;
    if (reply.status == kGood && (!decided_by || *decided_by == fault_kind_t::canned)) {
        apply_data_faults(nexus, rec.cdb, reply);
    }

    // Answer through the reply header, as the SCSI generic driver does.
    write_reply_header(*hdr, data_in, reply, rec);
    rec.status = reply.status;
    rec.executed = reply.executed;
    rec.resid = hdr->resid;
    log_.push_back(rec);
    return 0;
}

void soft_scsi_target::execute(int nexus, const std::vector<uint8_t> &cdb,
                               const std::vector<uint8_t> &data_out, reply_t &reply) {
    reply.executed = true;
    switch (cdb[0]) {
        case kTestUnitReady:
            return;
        case kInquiry:
            execute_inquiry(cdb, reply);
            return;
        case kPersistentReserveIn:
            execute_prin(nexus, cdb, reply);
            return;
        case kPersistentReserveOut:
            execute_prout(nexus, cdb, data_out, reply);
            return;
        default:
            reply.executed = false;
            illegal(descriptor_sense_, kAscInvalidOpcode, 0, reply.status, reply.sense);
            return;
    }
}

void soft_scsi_target::execute_inquiry(const std::vector<uint8_t> &cdb, reply_t &reply) {
    if ((cdb[1] & 0x01) != 0 || cdb[2] != 0) {
        // Vital product data pages are not modelled.
        illegal(descriptor_sense_, kAscInvalidFieldInCdb, 0, reply.status, reply.sense);
        reply.executed = false;
        return;
    }
    std::vector<uint8_t> data(kInquiryLength, 0);
    data[0] = 0x00;  // direct-access block device
    data[2] = 0x06;  // SPC-4
    data[3] = 0x12;  // HISUP, response data format 2
    data[4] = static_cast<uint8_t>(kInquiryLength - 5);
    data[7] = 0x02;  // CMDQUE
    std::copy(vendor_.begin(), vendor_.end(), data.begin() + 8);
    std::copy(product_.begin(), product_.end(), data.begin() + 16);
    std::copy(revision_.begin(), revision_.end(), data.begin() + 32);
    const size_t allocation = (static_cast<size_t>(cdb[3]) << 8) | cdb[4];
    data.resize(std::min(data.size(), allocation));
    reply.data_in = std::move(data);
}

void soft_scsi_target::execute_prin(int nexus, const std::vector<uint8_t> &cdb, reply_t &reply) {
    (void)nexus;
    if (cdb.size() < 10) {
        illegal(descriptor_sense_, kAscInvalidFieldInCdb, 0, reply.status, reply.sense);
        reply.executed = false;
        return;
    }
    const uint8_t action = cdb[1] & 0x1f;
    std::vector<uint8_t> data;
    switch (action) {
        case 0:  // READ KEYS
            put_be32(data, generation_);
            put_be32(data, static_cast<uint32_t>(8 * registrations_.size()));
            for (const auto &r : registrations_) {
                data.insert(data.end(), r.key.begin(), r.key.end());
            }
            break;
        case 1:  // READ RESERVATION
            put_be32(data, generation_);
            put_be32(data, reserved_ ? 16 : 0);
            if (reserved_) {
                const pgr3_key_t key = holder_key().value_or(pgr3_key_t{});
                data.insert(data.end(), key.begin(), key.end());
                data.insert(data.end(), 4, 0);  // obsolete
                data.push_back(0);              // reserved
                data.push_back(static_cast<uint8_t>((scope_ << 4) | (type_ & 0x0f)));
                data.insert(data.end(), 2, 0);  // obsolete
            }
            break;
        case 2:  // REPORT CAPABILITIES
            data = {0x00,
                    0x08,
                    0x01 /* PTPL_C */,
                    static_cast<uint8_t>(0x80 | (aptpl_ ? 1 : 0)),
                    0xea /* WEAR EARO WERO EA WE */,
                    0x01 /* EAAR */,
                    0x00,
                    0x00};
            break;
        default:
            illegal(descriptor_sense_, kAscInvalidFieldInCdb, 0, reply.status, reply.sense);
            reply.executed = false;
            return;
    }
    const size_t allocation = (static_cast<size_t>(cdb[7]) << 8) | cdb[8];
    data.resize(std::min(data.size(), allocation));
    reply.data_in = std::move(data);
}

void soft_scsi_target::refuse_command(reply_t &reply, uint8_t asc, uint8_t ascq) const {
    illegal(descriptor_sense_, asc, ascq, reply.status, reply.sense);
    reply.executed = false;
}

void soft_scsi_target::reservation_conflict(reply_t &reply) {
    reply.status = kReservationConflict;
    reply.executed = false;
}

void soft_scsi_target::take_reservation(int nexus, uint8_t type, uint8_t scope) {
    reserved_ = true;
    holder_nexus_ = nexus;
    type_ = type;
    scope_ = scope;
}

void soft_scsi_target::notify_other_registrants(int nexus, uint8_t ascq) {
    for (const auto &r : registrations_) {
        if (r.nexus != nexus) {
            queue_ua(r.nexus, kAscReservations, ascq);
        }
    }
}

void soft_scsi_target::execute_prout(int nexus, const std::vector<uint8_t> &cdb,
                                     const std::vector<uint8_t> &data_out, reply_t &reply) {
    if (cdb.size() < 10) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    const uint32_t list_length = (static_cast<uint32_t>(cdb[5]) << 24) |
                                 (static_cast<uint32_t>(cdb[6]) << 16) |
                                 (static_cast<uint32_t>(cdb[7]) << 8) | cdb[8];
    if (list_length != 24 || data_out.size() < 24) {
        refuse_command(reply, kAscParameterListLength, 0);
        return;
    }
    const uint8_t flags = data_out[20];
    if ((flags & 0x08) != 0) {
        // SPEC_I_PT: other initiator ports cannot be named on this unit.
        refuse_command(reply, kAscParameterList, 0);
        return;
    }
    prout_command_t command;
    command.nexus = nexus;
    command.action = cdb[1] & 0x1f;
    command.scope = static_cast<uint8_t>(cdb[2] >> 4);
    command.type = cdb[2] & 0x0f;
    command.key = key_at(data_out, 0);
    command.sa_key = key_at(data_out, 8);
    command.aptpl = (flags & 0x01) != 0;
    command.index = find_registration(nexus);
    command.key_matches =
        command.index >= 0 && registrations_[static_cast<size_t>(command.index)].key == command.key;

    switch (command.action) {
        case 0:  // REGISTER
        case 6:  // REGISTER AND IGNORE EXISTING KEY
            prout_register(command, reply);
            return;
        case 1:
            prout_reserve(command, reply);
            return;
        case 2:
            prout_release(command, reply);
            return;
        case 3:
            prout_clear(command, reply);
            return;
        case 4:  // PREEMPT
        case 5:  // PREEMPT AND ABORT (no task set is modelled, so both act alike)
            if (!command.key_matches) {
                reservation_conflict(reply);
                return;
            }
            prout_preempt(command, reply);
            return;
        default:
            refuse_command(reply, kAscInvalidFieldInCdb, 0);
            return;
    }
}

void soft_scsi_target::prout_register(const prout_command_t &command, reply_t &reply) {
    const bool ignore_existing = command.action == 6;
    if (command.index < 0) {
        if (!ignore_existing && !is_zero(command.key)) {
            reservation_conflict(reply);
            return;
        }
        if (!is_zero(command.sa_key)) {
            registrations_.push_back({command.nexus, command.sa_key});
            aptpl_ = command.aptpl;
            ++generation_;
        }
        return;
    }
    if (!ignore_existing && !command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    if (is_zero(command.sa_key)) {
        unregister_index(static_cast<size_t>(command.index), true);
    } else {
        registrations_[static_cast<size_t>(command.index)].key = command.sa_key;
        aptpl_ = command.aptpl;
    }
    ++generation_;
}

void soft_scsi_target::prout_reserve(const prout_command_t &command, reply_t &reply) {
    if (!command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    if (command.scope != 0 || !valid_type(command.type)) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    if (!reserved_) {
        take_reservation(command.nexus, command.type, command.scope);
        return;
    }
    if (!is_holder(command.nexus) || type_ != command.type || scope_ != command.scope) {
        reservation_conflict(reply);
    }
}

void soft_scsi_target::prout_release(const prout_command_t &command, reply_t &reply) {
    if (!command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    if (!is_holder(command.nexus)) {
        return;  // no reservation, or held by another: nothing to do
    }
    if (type_ != command.type || scope_ != command.scope) {
        refuse_command(reply, kAscParameterList, kAscqInvalidRelease);
        return;
    }
    if (type_ == kTypeWERO || type_ == kTypeEARO || all_registrants_type()) {
        notify_other_registrants(command.nexus, kAscqReservationsReleased);
    }
    release_reservation();
}

void soft_scsi_target::prout_clear(const prout_command_t &command, reply_t &reply) {
    if (!command.key_matches) {
        reservation_conflict(reply);
        return;
    }
    notify_other_registrants(command.nexus, kAscqReservationsPreempted);
    registrations_.clear();
    release_reservation();
    ++generation_;
}

void soft_scsi_target::prout_preempt(const prout_command_t &command, reply_t &reply) {
    if (!reserved_) {
        preempt_registrations(command, reply);
        return;
    }
    if (all_registrants_type()) {
        // A non-zero key only removes registrations; zero takes the reservation from them all.
        if (!is_zero(command.sa_key)) {
            preempt_registrations(command, reply);
        } else {
            preempt_all_registrants(command, reply);
        }
        return;
    }
    if (is_zero(command.sa_key)) {
        refuse_command(reply, kAscParameterList, 0);
        return;
    }
    const pgr3_key_t holder = registration(holder_nexus_).value_or(pgr3_key_t{});
    if (command.sa_key != holder) {
        preempt_registrations(command, reply);
        return;
    }
    preempt_holder(command, reply);
}

void soft_scsi_target::remove_registrations_with_key(const prout_command_t &command, int keep) {
    std::vector<int> removed;
    std::erase_if(registrations_, [&](const registration_t &r) {
        if (r.key == command.sa_key && r.nexus != keep) {
            removed.push_back(r.nexus);
            return true;
        }
        return false;
    });
    for (int n : removed) {
        if (n != command.nexus) {
            queue_ua(n, kAscReservations, kAscqRegistrationsPreempted);
        }
    }
}

void soft_scsi_target::preempt_registrations(const prout_command_t &command, reply_t &reply) {
    if (is_zero(command.sa_key) && !reserved_) {
        refuse_command(reply, kAscParameterList, 0);
        return;
    }
    const bool any_with_key =
        std::any_of(registrations_.begin(), registrations_.end(),
                    [&](const registration_t &r) { return r.key == command.sa_key; });
    if (!any_with_key) {
        reservation_conflict(reply);
        return;
    }
    remove_registrations_with_key(command, -1);
    if (reserved_ && all_registrants_type()) {
        if (registrations_.empty()) {
            release_reservation();
        } else if (find_registration(holder_nexus_) < 0) {
            holder_nexus_ = registrations_.front().nexus;
        }
    }
    ++generation_;
}

void soft_scsi_target::preempt_all_registrants(const prout_command_t &command, reply_t &reply) {
    if (command.scope != 0 || !valid_type(command.type)) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    std::vector<int> removed;
    std::erase_if(registrations_, [&](const registration_t &r) {
        if (r.nexus != command.nexus) {
            removed.push_back(r.nexus);
            return true;
        }
        return false;
    });
    for (int n : removed) {
        queue_ua(n, kAscReservations, kAscqRegistrationsPreempted);
    }
    take_reservation(command.nexus, command.type, command.scope);
    ++generation_;
}

void soft_scsi_target::preempt_holder(const prout_command_t &command, reply_t &reply) {
    if (command.scope != 0 || !valid_type(command.type)) {
        refuse_command(reply, kAscInvalidFieldInCdb, 0);
        return;
    }
    const bool changes_reservation = type_ != command.type || scope_ != command.scope;
    remove_registrations_with_key(command, command.nexus);
    take_reservation(command.nexus, command.type, command.scope);
    if (changes_reservation) {
        notify_other_registrants(command.nexus, kAscqReservationsReleased);
    }
    ++generation_;
}

}  // namespace soft_scsi

}  // namespace vorl
