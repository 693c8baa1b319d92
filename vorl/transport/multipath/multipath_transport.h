// Device-mapper multipath discs: the multipath persistent-reservation library.
//
// The library (libmpathpersist.so.0 with libudev.so.1) is loaded at run time, at the first
// multipath command, so that a node without it still runs vorl for plain discs.
#pragma once

#include <cstdint>
#include <memory>

#include "transport/device.h"
#include "transport/reservation_transport.h"
#include "vocabulary/pr_records.h"

// The multipath library's reply records.
struct prin_readdescr;
struct prin_resvdescr;

namespace vorl {

/// True when `device` resolves to a block device that device-mapper reports as a multipath
/// map (its UUID begins with "mpath-"). `scsi_disc`, when given, is set to whether its device
/// number is a SCSI disc's (a fixed sd major), known from the same look.
bool is_multipath_map(const char *device, bool *scsi_disc = nullptr);
/// The multipath-library transport on `fd`; `aptpl` sets the APTPL flag of PR OUT requests. The
/// library has no INQUIRY: the map answers it through `inquiry_path` (SG_IO on the same
/// descriptor, which device-mapper passes to one of its paths).
std::unique_ptr<reservation_transport> make_multipath_transport(
    int fd, bool aptpl, std::unique_ptr<reservation_transport> inquiry_path);

/// Initialises the library once per run; true when both handles are set.
bool multipath_library_init();
/// Releases the library handles (nothing when none is set).
void multipath_library_exit();
/// The end of a run: writes its debug line and releases the library handles.
void release_multipath_library();

/// Issues a PERSISTENT RESERVE IN through the library; 0, the library's result code, or -1 when
/// the library could not be initialised. The reply is kept for decode_multipath_reserve_in.
int32_t multipath_reserve_in(const disk_device_t &device, uint8_t action);
/// Decodes the reply of the last successful multipath_reserve_in into `prin_response`; `reply`
/// (good) turns failed when the reply is unusable (see decode_multipath_read_keys). May throw
/// std::bad_alloc.
void decode_multipath_reserve_in(prin_response_t &prin_response, pr_reply_t &reply);
/// Decodes the library's READ KEYS reply. Only a whole list is decoded: when its ADDITIONAL
/// LENGTH announces more keys than the reply's key list holds, `out` stays empty and `outcome`
/// turns failed ("incomplete key list (N of M keys)"). May throw std::bad_alloc.
void decode_multipath_read_keys(const struct prin_readdescr &reply, prin_response_read_keys_t &out,
                                pr_reply_t &outcome);
/// Decodes the library's READ RESERVATION reply.
void decode_multipath_read_reservation(const struct prin_resvdescr &reply,
                                       prin_response_read_resv_t &out);
/// Issues a PERSISTENT RESERVE OUT through the library (with APTPL when `aptpl`) and stores the
/// result in `scsi_status`.
int32_t multipath_reserve_out(const disk_device_t &device, bool aptpl,
                              prout_params_t *prout_params);

/// Test seam: the sonames to load instead of libmpathpersist.so.0 and libudev.so.1 (null keeps
/// the default); forgets the functions looked up so far. The program never calls it.
void use_multipath_libraries(const char *mpathpersist_soname, const char *udev_soname);

}  // namespace vorl

// Symbols the multipath libraries look up in the program (exported through cli/exports.list).
struct udev;
struct config;
extern "C" {
/// The udev context the libraries use; null until the library is initialised.
extern struct udev *udev;
/// Destination of the libraries' own messages; 0, never changed.
extern int logsink;
/// The configuration handle returned by mpath_lib_init, or null.
struct config *get_multipath_config(void);
/// Nothing to do: the configuration is neither reference counted nor locked.
void put_multipath_config(void *conf);
}
