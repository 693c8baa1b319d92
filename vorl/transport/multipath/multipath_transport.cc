// Device-mapper multipath discs: PERSISTENT RESERVE IN/OUT through libmpathpersist.
//
// The library is not linked: it is loaded with dlopen at the first multipath command. A node
// without multipath-tools must still start vorl for plain discs and for the assertion run (the
// watchdog reboots the node when the program fails to start), so a missing library may only make
// the multipath commands fail. The libraries resolve udev, logsink, get_multipath_config and
// put_multipath_config in the program, which exports them.
#include "transport/multipath/multipath_transport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <libudev.h>
#include <mpath_persist.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "transport/reservation_transport.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

constexpr const char kMpathpersistSoname[] = "libmpathpersist.so.0";
constexpr const char kUdevSoname[] = "libudev.so.1";

/// The libraries to load; the defaults except in tests.
const char *mpathpersist_soname = kMpathpersistSoname;
const char *udev_soname = kUdevSoname;

/// The functions of libudev used here, with the prototypes of libudev.h.
struct udev_api_t {
    decltype(&::udev_new) udev_new = nullptr;
    decltype(&::udev_unref) udev_unref = nullptr;
};

/// The functions of libmpathpersist used here, with the prototypes of mpath_persist.h.
struct mpath_api_t {
    decltype(&::mpath_lib_init) lib_init = nullptr;
    decltype(&::mpath_lib_exit) lib_exit = nullptr;
    decltype(&::mpath_persistent_reserve_in) reserve_in = nullptr;
    decltype(&::mpath_persistent_reserve_out) reserve_out = nullptr;
};

// Set once a library has been loaded; libraries with global state are never unloaded.
std::optional<udev_api_t> udev_api;
std::optional<mpath_api_t> mpath_api;

/// The configuration handle of mpath_lib_init; null until initialised.
struct config *multipath_conf = nullptr;

/// The library's reply to the last PERSISTENT RESERVE IN of this thread, and whether it
/// succeeded (the assertion reads several discs at once).
thread_local prin_resp library_reply;
thread_local bool library_reply_ok = false;
/// The library's result for a CHECK CONDITION with NO SENSE: the command completed, but the
/// library leaves the reply's header in the device's big-endian order.
constexpr int kMpathNoSense = 9;
thread_local bool library_reply_raw = false;

struct free_deleter {
    void operator()(char *p) const { std::free(p); }
};

/// Loads a library by soname, its symbols visible to the libraries it loads in turn.
void *open_library(const char *soname) {
    void *handle = dlopen(soname, RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) {
        VORL_DEBUG(1, "MPATH: cannot load %s: %s\n", soname, dlerror());
    }
    return handle;
}

/// Looks `name` up in `handle` into `fn`; false when the library lacks it.
template <typename Fn>
bool look_up(void *handle, const char *soname, const char *name, Fn &fn) {
    fn = reinterpret_cast<Fn>(dlsym(handle, name));
    if (fn == nullptr) {
        VORL_DEBUG(1, "MPATH: %s lacks %s: %s\n", soname, name, dlerror());
        return false;
    }
    return true;
}

/// Makes the libudev functions available; false when the library cannot be used.
bool load_udev_api() {
    if (udev_api) {
        return true;
    }
    void *handle = open_library(udev_soname);
    udev_api_t api;
    if (handle == nullptr || !look_up(handle, udev_soname, "udev_new", api.udev_new) ||
        !look_up(handle, udev_soname, "udev_unref", api.udev_unref)) {
        return false;
    }
    udev_api = api;
    return true;
}

/// Makes the libmpathpersist functions available; false when the library cannot be used.
bool load_mpath_api() {
    if (mpath_api) {
        return true;
    }
    void *handle = open_library(mpathpersist_soname);
    mpath_api_t api;
    if (handle == nullptr ||
        !look_up(handle, mpathpersist_soname, "mpath_lib_init", api.lib_init) ||
        !look_up(handle, mpathpersist_soname, "mpath_lib_exit", api.lib_exit) ||
        !look_up(handle, mpathpersist_soname, "mpath_persistent_reserve_in", api.reserve_in) ||
        !look_up(handle, mpathpersist_soname, "mpath_persistent_reserve_out", api.reserve_out)) {
        return false;
    }
    mpath_api = api;
    return true;
}

/// The library's `noisy` and `verbose` arguments, from the debug level.
struct library_verbosity_t {
    int noisy;
    int verbose;
};

library_verbosity_t library_verbosity() {
    const int32_t level = log_debug_level();
    return {level > 0 ? 1 : 0, std::clamp(level, 0, 3)};
}

}  // namespace

void decode_multipath_read_keys(const prin_readdescr &reply, prin_response_read_keys_t &out,
                                pr_reply_t &outcome) {
    out = prin_response_read_keys_t{};
    // The library cuts the list at its key list but keeps the length the device announced: a
    // list that does not hold every key announced may lack this host's.
    const uint32_t announced = reply.additional_length / 8;
    constexpr auto kListed = static_cast<uint32_t>(sizeof reply.key_list / 8);
    if (announced > kListed) {
        VORL_DEBUG(1, "MP Read Keys: additional length %u exceeds the %zu bytes of the key list\n",
                   reply.additional_length, sizeof reply.key_list);
        mark_key_list_incomplete(outcome, kListed, announced);
        return;
    }
    VORL_DEBUG(1, "Allocating space for %d keys\n", static_cast<int>(announced));
    key_list_t keys(announced);
    for (uint32_t i = 0; i < announced; ++i) {
        std::memcpy(keys[i].data(), &reply.key_list[size_t{8} * i], keys[i].size());
        VORL_DEBUG(1, "MP Read Keys: adding key to list[%d]=[%s]\n", static_cast<int>(i),
                   key_to_hex_text(keys[i], true).c_str());
    }
    out.pr_generation = reply.prgeneration;
    out.additional_len = reply.additional_length;
    out.key_count = announced;
    out.key_list = std::move(keys);
}

void decode_multipath_read_reservation(const prin_resvdescr &reply,
                                       prin_response_read_resv_t &out) {
    out.scsi_status = 0;
    out.pr_generation = reply.prgeneration;
    out.additional_len = reply.additional_length;
    out.key_count = out.additional_len / 16;
    if (out.additional_len != 0) {
        pgr3_key_t key;
        std::memcpy(key.data(), reply.key, key.size());
        out.key = key;
        out.scope = static_cast<uint8_t>(reply.scope_type >> 4);
        out.type = static_cast<uint8_t>(reply.scope_type & 0x0f);
    }
}

}  // namespace vorl

extern "C" {
struct udev *udev = nullptr;
int logsink = 0;

struct config *get_multipath_config(void) {
    return vorl::multipath_conf;
}

void put_multipath_config(void *) {}
}

namespace vorl {

namespace {

/// True when the block device `rdev` is a device-mapper multipath map: its device-mapper UUID
/// (sysfs dev/block/MAJ:MIN/dm/uuid) begins with "mpath-". LVM, dm-crypt and other targets
/// have UUIDs of their own prefixes; a device that is not device-mapper has no such file.
bool has_multipath_uuid(dev_t rdev) {
    char uuid_path[256];
    std::snprintf(uuid_path, sizeof uuid_path, "%s/dev/block/%u:%u/dm/uuid", file_paths.sysfs_root,
                  major(rdev), minor(rdev));
    const int fd = open(uuid_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char uuid[16] = {};
    const ssize_t n = read(fd, uuid, sizeof uuid - 1);
    close(fd);
    VORL_DEBUG(2, "Device-mapper UUID of %u:%u begins [%.*s]\n", major(rdev), minor(rdev),
               static_cast<int>(std::max<ssize_t>(n, 0)), uuid);
    return n >= 6 && std::strncmp(uuid, "mpath-", 6) == 0;
}

}  // namespace

namespace {

/// True for the fixed block majors of SCSI discs (sd: 8, 65-71, 128-135): such a disc is never
/// a device-mapper map, so it needs no look in sysfs.
bool is_scsi_disc_major(unsigned int major_number) {
    return major_number == 8 || (major_number >= 65 && major_number <= 71) ||
           (major_number >= 128 && major_number <= 135);
}

/// The path as resolved for the debug lines, or `device` when it cannot be resolved.
std::string resolved_for_messages(const char *device) {
    const std::unique_ptr<char, free_deleter> real_path(realpath(device, nullptr));
    return real_path ? std::string(real_path.get()) : std::string(device);
}

}  // namespace

bool is_multipath_map(const char *device, bool *scsi_disc) {
    if (scsi_disc != nullptr) {
        *scsi_disc = false;
    }
    if (device == nullptr) {
        return false;
    }
    VORL_DEBUG(2, "Checking to see if [%s] is a multipath device.\n", device);
    // The device number tells: stat follows every link (/dev/mapper/NAME, by-id links) to the
    // node, a SCSI disc major needs nothing more, and only another block device has its
    // device-mapper UUID read. The resolved path is made only for the debug lines.
    struct stat st {};
    if (stat(device, &st) != 0) {
        return false;
    }
    const bool sd_major = S_ISBLK(st.st_mode) && is_scsi_disc_major(major(st.st_rdev));
    if (scsi_disc != nullptr) {
        *scsi_disc = sd_major;
    }
    const bool multipath = S_ISBLK(st.st_mode) && !sd_major && has_multipath_uuid(st.st_rdev);
    if (log_debug_level() > 0) {
        const std::string real_path = resolved_for_messages(device);
        const char *dev_ptr = real_path.c_str();
        if (std::strncmp(dev_ptr, "/dev/", 5) == 0) {
            dev_ptr += 5;
        }
        VORL_DEBUG(2, "Real path [%s] ==> [%s] trimmed ==> [%s]\n", device, real_path.c_str(),
                   dev_ptr);
        VORL_DEBUG(1, "Device [%s (%s)] IS %sa multipath device.\n", device, dev_ptr,
                   multipath ? "" : "NOT ");
    }
    return multipath ? true : false;
}

bool multipath_library_init() {
    const bool init_required = udev == nullptr || multipath_conf == nullptr;
    if (init_required) {
        VORL_DEBUG(3, "Initialising MP library...\n");
    }
    if (udev == nullptr) {
        errno = 0;
        // A library that cannot be loaded fails as udev_new would.
        if (load_udev_api()) {
            udev = udev_api->udev_new();
        }
        if (udev == nullptr) {
            VORL_DEBUG(1, "UDEV initialisation failed: udev_new() == NULL\n");
            log_message(VORL_LOG_ERROR, "MPATH UDEV initialisation failed.\n");
            return false;
        }
    }
    if (multipath_conf == nullptr) {
        // A library that cannot be loaded fails as mpath_lib_init would.
        if (load_mpath_api()) {
            multipath_conf = mpath_api->lib_init();
        }
        if (multipath_conf == nullptr) {
            VORL_DEBUG(1, "MPATH: mpath lib initialisation failed: mpath_lib_init() == NULL\n");
            log_message(VORL_LOG_ERROR, "MPATH LIB (NEW API) initialisation failed.\n");
            multipath_library_exit();
            return false;
        }
    }
    if (init_required) {
        VORL_DEBUG(3, "MP library successfully initialised...\n");
    }
    return true;
}

void multipath_library_exit() {
    if (udev != nullptr || multipath_conf != nullptr) {
        VORL_DEBUG(1, "Finalising MP library...\n");
    }
    // A handle is only ever set through its library's functions, so they are loaded.
    if (multipath_conf != nullptr) {
        mpath_api->lib_exit(multipath_conf);
        multipath_conf = nullptr;
    }
    if (udev != nullptr) {
        udev_api->udev_unref(udev);
        udev = nullptr;
    }
}

void release_multipath_library() {
    VORL_DEBUG(3, "Clearing up after MP library\n");
    multipath_library_exit();
}

namespace {

int32_t library_reserve_in(int fd, uint8_t action) {
    std::memset(&library_reply, 0, sizeof library_reply);
    library_reply_ok = false;
    if (!multipath_library_init()) {
        return -1;
    }
    const library_verbosity_t verbosity = library_verbosity();
    VORL_DEBUG(1, "Issuing ioctl to multipath device\n");
    const int result =
        mpath_api->reserve_in(fd, action, &library_reply, verbosity.noisy, verbosity.verbose);
    library_reply_ok = result == 0 || result == kMpathNoSense;
    library_reply_raw = result == kMpathNoSense;
    return result;
}

int32_t library_reserve_out(int fd, bool aptpl, prout_params_t *prout_params);

/// The library keeps process-wide state and is not known to be safe for calls from several
/// threads, so the checks of the assertion take turns.
pthread_mutex_t library_calls = PTHREAD_MUTEX_INITIALIZER;

/// Holds `library_calls` for its lifetime.
struct library_turn_t {
    library_turn_t() { pthread_mutex_lock(&library_calls); }
    ~library_turn_t() { pthread_mutex_unlock(&library_calls); }
    library_turn_t(const library_turn_t &) = delete;
    library_turn_t &operator=(const library_turn_t &) = delete;
};

/// The multipath-library transport: each reservation command is one library call on the map's
/// descriptor; INQUIRY goes through `inquiry_path`.
class multipath_transport final : public reservation_transport {
  public:
    multipath_transport(int fd, bool aptpl, std::unique_ptr<reservation_transport> inquiry_path)
        : fd_(fd), aptpl_(aptpl), inquiry_path_(std::move(inquiry_path)) {}
    bool is_multipath() const override { return true; }
    int fd() const override { return fd_; }
    // The library sets its own command timeouts; the assertion's worker deadline bounds the
    // wait for it.
    pr_reply_t reserve_in(prin_response_t &response, uint32_t) override {
        const uint8_t action = response.action;
        response = prin_response_t{};
        response.action = action;
        pr_reply_t reply;
        const library_turn_t turn;
        classify_multipath_result(library_reserve_in(fd_, action), reply);
        if (reply.outcome != pr_outcome_t::good) {
            return reply;
        }
        try {
            decode_multipath_reserve_in(response, reply);
        } catch (const std::bad_alloc &) {
            // As on SG_IO: a reply that could not be decoded counts as not issued.
            VORL_DEBUG(1, "MP Read Keys: no memory for the key list\n");
            mark_keys_undecoded(response, reply);
        }
        return reply;
    }
    pr_reply_t reserve_out(prout_params_t &params, uint32_t) override {
        pr_reply_t reply;
        const library_turn_t turn;
        classify_multipath_result(library_reserve_out(fd_, aptpl_, &params), reply);
        return reply;
    }
    pr_reply_t inquiry(uint8_t *data, size_t len, uint32_t timeout_ms) override {
        return inquiry_path_->inquiry(data, len, timeout_ms);
    }

  private:
    int fd_;
    bool aptpl_;
    std::unique_ptr<reservation_transport> inquiry_path_;
};

}  // namespace

std::unique_ptr<reservation_transport> make_multipath_transport(
    int fd, bool aptpl, std::unique_ptr<reservation_transport> inquiry_path) {
    return std::make_unique<multipath_transport>(fd, aptpl, std::move(inquiry_path));
}

int32_t multipath_reserve_in(const disk_device_t &device, uint8_t action) {
    return library_reserve_in(device.fd.get(), action);
}

namespace {

/// A 32-bit field the library left as the device sent it, in big-endian order.
void from_big_endian(uint32_t &field) {
    uint8_t bytes[4];
    std::memcpy(bytes, &field, sizeof bytes);
    field = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
            static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

/// Puts the header of a reply the library did not convert into host order.
void convert_raw_header(uint8_t action) {
    if (!library_reply_raw) {
        return;
    }
    library_reply_raw = false;
    auto &descriptor = library_reply.prin_descriptor;
    if (action == PR_IN_READ_KEYS) {
        from_big_endian(descriptor.prin_readkeys.prgeneration);
        from_big_endian(descriptor.prin_readkeys.additional_length);
    } else if (action == PR_IN_READ_RESERVATION) {
        from_big_endian(descriptor.prin_readresv.prgeneration);
        from_big_endian(descriptor.prin_readresv.additional_length);
    }
}

}  // namespace

void decode_multipath_reserve_in(prin_response_t &prin_response, pr_reply_t &reply) {
    if (!library_reply_ok) {
        return;
    }
    convert_raw_header(prin_response.action);
    switch (prin_response.action) {
        case PR_IN_READ_KEYS:
            decode_multipath_read_keys(library_reply.prin_descriptor.prin_readkeys,
                                       prin_response.prin_union.prin_response_read_keys, reply);
            break;
        case PR_IN_READ_RESERVATION:
            decode_multipath_read_reservation(library_reply.prin_descriptor.prin_readresv,
                                              prin_response.prin_union.prin_response_read_resv);
            break;
        default:
            break;
    }
}

int32_t multipath_reserve_out(const disk_device_t &device, bool aptpl,
                              prout_params_t *prout_params) {
    return library_reserve_out(device.fd.get(), aptpl, prout_params);
}

namespace {

int32_t library_reserve_out(int fd, bool aptpl, prout_params_t *prout_params) {
    prout_param_descriptor library_prout_param;
    std::memset(&library_prout_param, 0, sizeof library_prout_param);
    if (aptpl) {
        library_prout_param.sa_flags |= MPATH_F_APTPL_MASK;
    }
    switch (prout_params->action) {
        case PR_OUT_REGISTER:
        case PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY:
        case PR_OUT_PREEMPT_AND_ABORT:
            std::memcpy(library_prout_param.key, prout_params->key.data(),
                        sizeof library_prout_param.key);
            std::memcpy(library_prout_param.sa_key, prout_params->sa_key.data(),
                        sizeof library_prout_param.sa_key);
            break;
        case PR_OUT_RESERVE:
            VORL_DEBUG(1, "MP RESERVE: key is [%s]\n",
                       key_to_hex_text(prout_params->key, true).c_str());
            std::memcpy(library_prout_param.key, prout_params->key.data(),
                        sizeof library_prout_param.key);
            break;
        case PR_OUT_RELEASE:
            std::memcpy(library_prout_param.key, prout_params->key.data(),
                        sizeof library_prout_param.key);
            break;
        default:
            break;
    }
    if (!multipath_library_init()) {
        log_message(VORL_LOG_ERROR,
                    "Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false\n");
        return -1;
    }
    const library_verbosity_t verbosity = library_verbosity();
    const int result =
        mpath_api->reserve_out(fd, prout_params->action, prout_params->scope, prout_params->type,
                               &library_prout_param, verbosity.noisy, verbosity.verbose);
    prout_params->scsi_status = static_cast<uint8_t>(result & 0xff);
    VORL_DEBUG(1, "mpath_persistent_reserve_out() returned status: %d\n", result);
    return result;
}

}  // namespace

void use_multipath_libraries(const char *mpathpersist, const char *udev_library) {
    multipath_library_exit();
    mpathpersist_soname = mpathpersist != nullptr ? mpathpersist : kMpathpersistSoname;
    udev_soname = udev_library != nullptr ? udev_library : kUdevSoname;
    udev_api.reset();
    mpath_api.reset();
}

}  // namespace vorl
