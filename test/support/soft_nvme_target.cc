// Software NVMe namespace with reservations, answering the NVMe passthrough requests.
#include "soft_nvme_target.h"

#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "test_files.h"
#include "transport/nvme/nvme_transport.h"

namespace vorl {

namespace soft_nvme {
namespace {

// Emulates an NVMe namespace with reservations in-process, so that code using the NVMe request
// hook can be tested without a drive. Creating the first namespace puts namespace_request into the
// hook. It matches a descriptor to a path file of an installed namespace and passes the request to
// handle, which records the command, applies injected faults and sends the rest to execute or
// admin. The reservation state is the registrant list, the holder, the type and the generation
// counter, which both the commands and the set_ methods change. Hosts and paths are indexes handed
// out by add_host and add_controller, so a host has to be added before its path carries a command.
constexpr size_t kHeaderLen = 64;
constexpr size_t kEntryLen = 64;
constexpr size_t kIdentifyLen = 4096;
constexpr uint16_t kDynamicController = 0xffff;

// Holds the live namespaces in construction order, without owning them. The constructor adds an
// entry and the destructor removes it; an empty list means the hooks are not in place.
std::vector<soft_nvme_namespace *> &installed() {
    static std::vector<soft_nvme_namespace *> namespaces;
    return namespaces;
}

nvme_request_fn &previous_fn() {
    static nvme_request_fn fn = nullptr;
    return fn;
}

nvme_controller_fn &previous_controller_fn() {
    static nvme_controller_fn fn = nullptr;
    return fn;
}

int &foreign_count() {
    static int count = 0;
    return count;
}

// Goes by the file behind the descriptor, not its number, so any descriptor opened on a path file
// reaches the right namespace and path. An empty file name matches nothing. A request for any
// other file is counted and fails with ENOTTY, so it never reaches the previous hook.
int namespace_request(int fd, unsigned long request, void *arg) {
    const std::string file = fd_path(fd);
    for (soft_nvme_namespace *ns : installed()) {
        for (int i = 0; i < ns->path_count(); ++i) {
            if (!file.empty() && ns->path(i) == file) {
                return ns->handle(i, request, arg);
            }
        }
    }
    ++foreign_count();
    errno = ENOTTY;
    return -1;
}

/// A key from the little-endian bytes of an NVMe data structure.
pgr3_key_t key_from_le(const uint8_t *in) {
    pgr3_key_t key{};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = in[key.size() - 1 - i];
    }
    return key;
}

void key_to_le(const pgr3_key_t &key, uint8_t *out) {
    for (size_t i = 0; i < key.size(); ++i) {
        out[i] = key[key.size() - 1 - i];
    }
}

bool is_zero(const pgr3_key_t &key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

// Fills the whole field with spaces first, so short text is padded and no terminator is written.
// Text longer than `width` is cut.
void put_text(uint8_t *out, const std::string &text, size_t width) {
    std::memset(out, ' ', width);
    std::copy_n(text.begin(), std::min(width, text.size()), out);
}

}  // namespace

soft_nvme_namespace::soft_nvme_namespace(uint32_t nsid) : nsid_(nsid) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "soft_nvme.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    // Paths are compared as strings with the name found for a descriptor, so symbolic links in the
    // temporary directory are resolved here, before path names are built from it.
    dir_ = std::filesystem::canonical(tmpl);
    // Only the first live namespace swaps the hooks. If a second one did so too, the saved
    // "previous" function would be namespace_request itself and the real one would be lost.
    if (installed().empty()) {
        previous_fn() = nvme_set_request(&namespace_request);
        previous_controller_fn() = nvme_set_controller_lookup(&soft_nvme_namespace::controller_of);
        foreign_count() = 0;
    }
    installed().push_back(this);
}

soft_nvme_namespace::~soft_nvme_namespace() {
    // Leaves the list before the hooks are looked at, so that the last namespace to go, in
    // whatever order they are destroyed, is the one that puts the previous functions back.
    std::erase(installed(), this);
    if (installed().empty()) {
        nvme_set_request(previous_fn());
        nvme_set_controller_lookup(previous_controller_fn());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int soft_nvme_namespace::foreign_requests() {
    return foreign_count();
}

std::string soft_nvme_namespace::controller_of(int fd) {
    const std::string file = fd_path(fd);
    for (const soft_nvme_namespace *ns : installed()) {
        for (const path_t &p : ns->paths_) {
            if (!file.empty() && p.file == file) {
                return p.controller;
            }
        }
    }
    return {};
}

int soft_nvme_namespace::add_host() {
    host_id_t id{};
    const auto index = static_cast<uint8_t>(hosts_.size());
    // Distinct, recognisable identifiers: 48 6f 73 74 ("Host"), then the index.
    id = {0x48, 0x6f, 0x73, 0x74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(index + 1)};
    // The position in hosts_ is the host number used everywhere else. The identifier ends in that
    // number plus one: host 0 ends in 01, host 1 in 02.
    hosts_.push_back(id);
    return static_cast<int>(index);
}

// Giving two hosts the same identifier makes them one host for registrations and reservations,
// because those comparisons use the identifier and not the index. An unknown host number throws
// from at().
void soft_nvme_namespace::set_host_id(int host, const host_id_t &id) {
    hosts_.at(static_cast<size_t>(host)) = id;
}

// Creates an empty file to stand for the path, for example ctrl0n1 for the first one, and returns
// its index. Without a controller name the file name serves as one, which keeps such paths on
// distinct controllers; paths given the same name share a controller.
int soft_nvme_namespace::add_controller(int host, const std::string &controller) {
    const int index = path_count();
    const std::filesystem::path file = dir_ / ("ctrl" + std::to_string(index) + "n1");
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "creating a controller path");
    }
    ::close(fd);
    paths_.push_back({file.string(), host, controller.empty() ? file.string() : controller});
    return index;
}

unique_fd soft_nvme_namespace::open(int path) const {
    return unique_fd(::open(this->path(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

int soft_nvme_namespace::find_registrant(int host) const {
    // Hosts with the same identifier are one host.
    for (size_t i = 0; i < registrants_.size(); ++i) {
        if (host_id(registrants_[i].host) == host_id(host)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

std::optional<pgr3_key_t> soft_nvme_namespace::registration(int host) const {
    const int i = find_registrant(host);
    return i < 0 ? std::nullopt : std::optional(registrants_[static_cast<size_t>(i)].key);
}

std::vector<pgr3_key_t> soft_nvme_namespace::registered_keys() const {
    std::vector<pgr3_key_t> keys;
    for (const registrant_t &r : registrants_) {
        keys.push_back(r.key);
    }
    return keys;
}

std::optional<int> soft_nvme_namespace::holder() const {
    return holder_ >= 0 ? std::optional(holder_) : std::nullopt;
}

// Sets the state directly, with no key check: an existing registration of the same host identifier
// is overwritten, otherwise one is appended. The generation advances either way.
void soft_nvme_namespace::set_registration(int host, const pgr3_key_t &key) {
    const int i = find_registrant(host);
    if (i >= 0) {
        registrants_[static_cast<size_t>(i)].key = key;
    } else {
        registrants_.push_back({host, key});
    }
    ++generation_;
}

// Does not require `host` to be registered and leaves the generation alone, so a test can set up a
// holder without a key.
void soft_nvme_namespace::set_reservation(int host, uint8_t nvme_type) {
    holder_ = host;
    type_ = nvme_type;
}

// Forgets registrations, reservation and generation, but keeps ptpl_, the hosts, the paths, the
// command log and the pending faults.
void soft_nvme_namespace::drop_state() {
    registrants_.clear();
    holder_ = -1;
    type_ = 0;
    generation_ = 0;
}

void soft_nvme_namespace::set_identity(const std::string &model, const std::string &serial,
                                       const std::string &firmware) {
    model_ = model;
    serial_ = serial;
    firmware_ = firmware;
}

// The request itself will fail with -1 and errno `error`, unlike reply_status, where the request
// goes through and the namespace answers with a status. In both cases the command is not executed.
void soft_nvme_namespace::fail_request(int error, int times, match_t match) {
    faults_.push_back({fault_kind_t::request_error, times, match, error});
}

void soft_nvme_namespace::reply_status(uint16_t status, int times, match_t match) {
    faults_.push_back({fault_kind_t::status, times, match, status});
}

void soft_nvme_namespace::lie_registrant_count(uint16_t count, int times) {
    faults_.push_back({fault_kind_t::lie_count, times, match_opcode(kReport), count});
}

void soft_nvme_namespace::shorten_report(uint32_t bytes, int times) {
    faults_.push_back(
        {fault_kind_t::shorten, times, match_opcode(kReport), static_cast<int>(bytes)});
}

std::vector<command_t> soft_nvme_namespace::commands(uint8_t opcode) const {
    std::vector<command_t> out;
    std::copy_if(log_.begin(), log_.end(), std::back_inserter(out),
                 [opcode](const command_t &c) { return c.opcode == opcode; });
    return out;
}

// Returns the first match in the order the faults were added. A negative path or opcode in the
// match means any. Used-up faults stay in the list with `times` 0 and are passed over.
soft_nvme_namespace::fault_t *soft_nvme_namespace::find_fault(fault_kind_t kind, int path,
                                                              uint8_t opcode) {
    for (fault_t &fault : faults_) {
        if (fault.kind == kind && fault.times != 0 &&
            (fault.match.path < 0 || fault.match.path == path) &&
            (fault.match.opcode < 0 || fault.match.opcode == opcode)) {
            return &fault;
        }
    }
    return nullptr;
}

void soft_nvme_namespace::use(fault_t &fault) {
    // A negative `times` is never counted down, so such a fault stays in force; a fault with
    // `times` 2 applies to two requests.
    if (fault.times > 0) {
        --fault.times;
    }
}

int soft_nvme_namespace::handle(int path, unsigned long request, void *arg) {
    // Held for the whole request, so state, fault counts and log change together when several
    // threads send commands.
    std::lock_guard<std::mutex> lock(mutex_);
    if (request == NVME_IOCTL_ID) {
        // Identifier requests are only counted; they do not appear in the command log and no fault
        // applies to them.
        ++id_requests_;
        return static_cast<int>(nsid_);
    }
    if (request != NVME_IOCTL_IO_CMD && request != NVME_IOCTL_ADMIN_CMD) {
        errno = ENOTTY;
        return -1;
    }
    auto *cmd = static_cast<nvme_passthru_cmd *>(arg);
    command_t rec;
    rec.path = path;
    rec.host = host_of(path);
    rec.request = request;
    rec.opcode = cmd->opcode;
    rec.nsid = cmd->nsid;
    rec.cdw10 = cmd->cdw10;
    rec.cdw11 = cmd->cdw11;
    rec.data_len = cmd->data_len;
    rec.timeout_ms = cmd->timeout_ms;
    // The passthrough carries the caller's buffer as a number.
    auto *data = reinterpret_cast<uint8_t *>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<uintptr_t>(cmd->addr));
    // A report fills the buffer and admin commands here only read from the namespace, so just the
    // other I/O commands have their data copied. The reservation commands then work on this copy,
    // and a null buffer leaves it empty, which they reject as too short.
    const bool sends_data = request == NVME_IOCTL_IO_CMD && cmd->opcode != kReport;
    if (sends_data && data != nullptr) {
        rec.data_out.assign(data, data + cmd->data_len);
    }
    // Looked up before the status faults, so a failed request does not use up a status fault that
    // is also waiting. The failed command is still logged, with result -1 and its errno.
    if (fault_t *fault = find_fault(fault_kind_t::request_error, path, cmd->opcode)) {
        use(*fault);
        rec.result = -1;
        rec.error = fault->value;
        log_.push_back(rec);
        errno = fault->value;
        return -1;
    }
    uint16_t status = 0;
    // An injected status replaces execution altogether: the reservation state stays as it was,
    // even for a command that would have changed it.
    if (fault_t *fault = find_fault(fault_kind_t::status, path, cmd->opcode)) {
        use(*fault);
        status = static_cast<uint16_t>(fault->value);
    } else if (request == NVME_IOCTL_ADMIN_CMD) {
        status = admin(rec.host, *cmd, data);
    } else {
        // The namespace number is checked for I/O commands only; admin commands are answered
        // whatever number they carry.
        status = cmd->nsid != nsid_ ? uint16_t{kInvalidNamespace} : execute(rec.host, rec, data);
    }
    if (status == 0 && cmd->opcode == kReport && request == NVME_IOCTL_IO_CMD) {
        if (fault_t *fault = find_fault(fault_kind_t::shorten, path, kReport)) {
            use(*fault);
            const auto kept =
                std::min<uint32_t>(cmd->data_len, static_cast<uint32_t>(fault->value));
            // Overwrites the cut-off tail, so a caller that reads past the shortened length gets
            // 0xee bytes instead of plausible report data. With 128 bytes requested and a fault
            // value of 64, bytes 64 to 127 are overwritten and data_len becomes 64. The log keeps
            // the requested length, which was recorded earlier.
            std::memset(data + kept, 0xee, cmd->data_len - kept);
            cmd->data_len = kept;
        }
    }
    rec.result = status;
    log_.push_back(rec);
    return status;
}

uint16_t soft_nvme_namespace::execute(int host, const command_t &command, void *data) {
    switch (command.opcode) {
        case kRegister:
            return do_register(host, command);
        case kAcquire:
            return do_acquire(host, command);
        case kRelease:
            return do_release(host, command);
        case kReport:
            return do_report(command, static_cast<uint8_t *>(data));
        default:
            return kInvalidOpcode;
    }
}

uint16_t soft_nvme_namespace::do_register(int host, const command_t &command) {
    // The data holds two keys of 8 bytes, the current one and then the new one.
    if (command.data_out.size() < 16) {
        return kInvalidField;
    }
    const pgr3_key_t current = key_from_le(command.data_out.data());
    const pgr3_key_t new_key = key_from_le(command.data_out.data() + 8);
    // Ignoring the key waives only the comparison: the host must still be registered to unregister
    // or replace.
    const bool ignore_key = (command.cdw10 & 0x08) != 0;
    const int index = find_registrant(host);
    const bool key_ok =
        index >= 0 && (ignore_key || registrants_[static_cast<size_t>(index)].key == current);
    uint16_t status = kSuccess;
    switch (command.cdw10 & 0x07) {
        case 0:  // register
            // Registering again with the same key succeeds and advances the generation; with
            // another key it conflicts, since changing a key is left to the replace action.
            if (index >= 0) {
                status = registrants_[static_cast<size_t>(index)].key == new_key
                             ? uint16_t{kSuccess}
                             : uint16_t{kReservationConflict};
            } else {
                registrants_.push_back({host, new_key});
            }
            break;
        case 1:  // unregister
            if (!key_ok) {
                return kReservationConflict;
            }
            unregister(static_cast<size_t>(index));
            break;
        case 2:  // replace
            if (!key_ok) {
                return kReservationConflict;
            }
            registrants_[static_cast<size_t>(index)].key = new_key;
            break;
        default:
            return kInvalidField;
    }
    if (status == kSuccess) {
        // The top two bits ask for a change of persistence: 0 and 1 leave ptpl_ alone, 2 clears it
        // and 3 sets it. Only a successful command gets this far with effect.
        const uint32_t cptpl = command.cdw10 >> 30;
        if (cptpl >= 2) {
            ptpl_ = cptpl == 3;
        }
        ++generation_;
    }
    return status;
}

void soft_nvme_namespace::unregister(size_t index) {
    // Read before the erase, which invalidates the entry but is needed to tell whether the holder
    // is leaving.
    const int host = registrants_[index].host;
    registrants_.erase(registrants_.begin() + static_cast<std::ptrdiff_t>(index));
    if (holder_ < 0 || host_id(holder_) != host_id(host)) {
        return;
    }
    // With an all-registrants type the reservation outlives any one registrant, so holder_ moves
    // to the first one left. Otherwise, or when nobody is left, the reservation ends with its
    // holder.
    if (all_registrants() && !registrants_.empty()) {
        holder_ = registrants_.front().host;
    } else {
        holder_ = -1;
        type_ = 0;
    }
}

// Removes each registration with `key` except that of host `keep`, and tells whether there was
// one. It walks backwards because erasing shifts the later entries down, and copies the entry
// because unregister erases it.
bool soft_nvme_namespace::remove_key(const pgr3_key_t &key, int keep) {
    bool removed = false;
    for (size_t i = registrants_.size(); i > 0; --i) {
        const registrant_t r = registrants_[i - 1];
        if (r.key == key && host_id(r.host) != host_id(keep)) {
            unregister(i - 1);
            removed = true;
        }
    }
    return removed;
}

uint16_t soft_nvme_namespace::preempt(int host, uint8_t type, const pgr3_key_t &victim) {
    if (holder_ < 0) {
        return remove_key(victim, -1) ? kSuccess : kReservationConflict;
    }
    // Under an all-registrants reservation a zero key stands for everyone else: the other
    // registrations go and the caller becomes holder with the new type. The entries are erased
    // directly, as unregister would pass holder_ around on the way. A nonzero key removes only the
    // matching registrations of other hosts and keeps the type.
    if (all_registrants()) {
        if (is_zero(victim)) {
            for (size_t i = registrants_.size(); i > 0; --i) {
                if (host_id(registrants_[i - 1].host) != host_id(host)) {
                    registrants_.erase(registrants_.begin() + static_cast<std::ptrdiff_t>(i - 1));
                }
            }
            holder_ = host;
            type_ = type;
            return kSuccess;
        }
        return remove_key(victim, host) ? kSuccess : kReservationConflict;
    }
    // The holder may have no registration, as set_reservation does not ask for one; the index is
    // then -1 and no key counts as the holder's.
    const int holder_index = find_registrant(holder_);
    const bool victim_holds =
        holder_index >= 0 && registrants_[static_cast<size_t>(holder_index)].key == victim;
    // A holder that names its own key only changes the type, and other hosts registered with the
    // same key stay. With holder_preempt_type_only_ set, this happens whichever key it names.
    if (host_id(holder_) == host_id(host) && (victim_holds || holder_preempt_type_only_)) {
        type_ = type;
        return kSuccess;
    }
    // The holder keeps its reservation and type here and only removes other hosts' registrations.
    // A key that nobody else has registered is a conflict.
    if (host_id(holder_) == host_id(host)) {
        return remove_key(victim, host) ? kSuccess : kReservationConflict;
    }
    if (victim_holds) {
        // The preempting host takes over first, so when remove_key drops the old holder,
        // unregister sees a different holder and leaves the new reservation in place.
        holder_ = host;
        type_ = type;
        remove_key(victim, host);
        return kSuccess;
    }
    if (is_zero(victim)) {
        return kInvalidField;
    }
    return remove_key(victim, host) ? kSuccess : kReservationConflict;
}

uint16_t soft_nvme_namespace::do_acquire(int host, const command_t &command) {
    // The type is in bits 8 to 15 and the action in bits 0 to 2, so cdw10 0x0101 is a preempt with
    // type 1.
    const auto type = static_cast<uint8_t>((command.cdw10 >> 8) & 0xff);
    if ((command.cdw10 & 0x08) != 0 || type < kWE || type > kEAAR || command.data_out.size() < 16) {
        return kInvalidField;
    }
    // Only a registrant naming its own key acquires or releases.
    if (registration(host) != key_from_le(command.data_out.data())) {
        return kReservationConflict;
    }
    switch (command.cdw10 & 0x07) {
        case 0:  // acquire
            if (holder_ < 0) {
                holder_ = host;
                type_ = type;
                return kSuccess;
            }
            // Acquiring again is harmless for the holder, or for any registrant under an
            // all-registrants type, but only with the type already held; changing the type takes a
            // preempt.
            return (host_id(holder_) == host_id(host) || all_registrants()) && type_ == type
                       ? kSuccess
                       : kReservationConflict;
        case 1:    // preempt
        case 2: {  // preempt and abort
            const uint16_t status = preempt(host, type, key_from_le(command.data_out.data() + 8));
            // Unlike a plain acquire, a preempt advances the generation, even when it changed only
            // the type.
            if (status == kSuccess) {
                ++generation_;
            }
            return status;
        }
        default:
            return kInvalidField;
    }
}

uint16_t soft_nvme_namespace::do_release(int host, const command_t &command) {
    const auto type = static_cast<uint8_t>((command.cdw10 >> 8) & 0xff);
    if ((command.cdw10 & 0x08) != 0 || command.data_out.size() < 8) {
        return kInvalidField;
    }
    // Only a registrant naming its own key acquires or releases.
    if (registration(host) != key_from_le(command.data_out.data())) {
        return kReservationConflict;
    }
    switch (command.cdw10 & 0x07) {
        case 0:  // release
            // Releasing what this host does not hold succeeds and changes nothing. Under an
            // all-registrants type any registrant may release for all of them.
            if (holder_ < 0 || (!all_registrants() && host_id(holder_) != host_id(host))) {
                return kSuccess;
            }
            // The type must match the one held, so a release with the wrong type leaves the
            // reservation in place.
            if (type_ != type) {
                return kReservationConflict;
            }
            holder_ = -1;
            type_ = 0;
            return kSuccess;
        // Any registrant may clear, holder or not, and the type is not looked at. Unlike a
        // release, this drops all registrations and advances the generation.
        case 1:  // clear
            registrants_.clear();
            holder_ = -1;
            type_ = 0;
            ++generation_;
            return kSuccess;
        default:
            return kInvalidField;
    }
}

uint16_t soft_nvme_namespace::do_report(const command_t &command, uint8_t *data) {
    // cdw10 is the number of 4-byte words less one: 15 asks for 64 bytes, just the header, and 31
    // for 128 bytes, the header and one registrant.
    const size_t len = 4 * (size_t{command.cdw10} + 1);
    // Only the extended report is offered, whose 64-byte entries have room for the 16-byte host
    // identifiers used here.
    if ((command.cdw11 & 1) == 0) {
        return kHostIdInconsistent;
    }
    if (len < kHeaderLen || len > command.data_len || data == nullptr) {
        return kInvalidField;
    }
    std::memset(data, 0, len);
    for (size_t i = 0; i < 4; ++i) {
        data[i] = static_cast<uint8_t>(generation_ >> (8 * i));
    }
    data[4] = type();
    auto count = static_cast<uint16_t>(registrants_.size());
    // Sought after the length checks, so a rejected report does not use up the fault. Path -1
    // finds only faults not tied to a path. The false count changes the header alone; the entries
    // below still follow the real list.
    if (fault_t *fault = find_fault(fault_kind_t::lie_count, -1, kReport)) {
        use(*fault);
        count = static_cast<uint16_t>(fault->value);
    }
    data[5] = static_cast<uint8_t>(count & 0xff);
    data[6] = static_cast<uint8_t>(count >> 8);
    for (size_t i = 0; i < registrants_.size(); ++i) {
        uint8_t *entry = data + kHeaderLen + i * kEntryLen;
        // Only whole entries are written, while the count in the header still covers all
        // registrants. A caller with too small a buffer can thus see that it must ask again: 3
        // registrants in 128 bytes give count 3 and one entry.
        if (entry + kEntryLen > data + len) {
            break;
        }
        const registrant_t &r = registrants_[i];
        entry[0] = static_cast<uint8_t>(kDynamicController & 0xff);
        entry[1] = static_cast<uint8_t>(kDynamicController >> 8);
        // Under an all-registrants type every entry is marked as holding, not just that of
        // holder_.
        const bool holds =
            holder_ >= 0 && (all_registrants() || host_id(holder_) == host_id(r.host));
        entry[2] = holds ? 1 : 0;
        key_to_le(r.key, entry + 8);
        std::copy(host_id(r.host).begin(), host_id(r.host).end(), entry + 16);
    }
    return kSuccess;
}

// Answers two admin commands, the controller identify and the host identifier feature, and rejects
// other opcodes or selectors as invalid opcodes. It is const: no admin command changes the
// reservation state.
uint16_t soft_nvme_namespace::admin(int host, const nvme_passthru_cmd &cmd, uint8_t *data) const {
    if (cmd.opcode == kIdentify && (cmd.cdw10 & 0xff) == 1) {
        return do_identify(data, cmd.data_len);
    }
    if (cmd.opcode == kGetFeatures && (cmd.cdw10 & 0xff) == 0x81) {
        // The 128-bit identifier only with EXHID; the 64-bit form is not offered.
        if ((cmd.cdw11 & 1) == 0 || data == nullptr || cmd.data_len < 16) {
            return kInvalidField;
        }
        std::copy(host_id(host).begin(), host_id(host).end(), data);
        return kSuccess;
    }
    return kInvalidOpcode;
}

uint16_t soft_nvme_namespace::do_identify(uint8_t *data, uint32_t len) const {
    if (data == nullptr || len < kIdentifyLen) {
        return kInvalidField;
    }
    std::memset(data, 0, kIdentifyLen);
    // The three text fields lie back to back: serial in bytes 4 to 23, model in 24 to 63, firmware
    // in 64 to 71. The rest of the page stays zero.
    put_text(data + 4, serial_, 20);
    put_text(data + 24, model_, 40);
    put_text(data + 64, firmware_, 8);
    return kSuccess;
}

}  // namespace soft_nvme

}  // namespace vorl
