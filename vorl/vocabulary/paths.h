// Fixed file locations of vorl.
#pragma once

#include "kvn3_install_paths.h"

namespace vorl {

/// Every file vorl reads or writes by a fixed name. The program always uses the defaults; the
/// tests point them at a private directory instead of the node's real files.
struct file_paths_t {
    const char *debug_switch = "/tmp/vorl_debug_on";
    const char *key_file = KVN3_INSTALL_ETC_DIR "/.scsi_key";
    const char *multipath_conf = "/etc/multipath.conf";
    const char *reserved_drives = KVN3_INSTALL_ETC_DIR "/.reserved_drives";
    const char *reserved_drives_lock = KVN3_INSTALL_ETC_DIR "/.reserved_drives.new";
    // The registered-drives list and its lock live beside the reserved-drives list
    // (vorl_registered_drives.h), wherever that is.
    const char *scsi_reserve_blacklist = KVN3_INSTALL_ETC_DIR "/.SCSI_reserve_blacklist";
    const char *pgr3_blacklist = KVN3_INSTALL_ETC_DIR "/.PGR3_blacklist";
    const char *etc_pgr3_blacklist = "/etc/PGR3.blacklist";
    const char *scsi_reserve_toxic = KVN3_INSTALL_ETC_DIR "/.SCSI_reserve_toxic";
    const char *pgr3_toxic = KVN3_INSTALL_ETC_DIR "/.PGR3_toxic";
    const char *etc_pgr3_toxic = "/etc/PGR3.toxic";
    /// The configuration store the assertion reads its time limits from.
    const char *kvncdb_store = KVN3_INSTALL_ETC_DIR "/kvncdb.conf";
    /// Mount point of sysfs, where device-mapper devices show their UUID.
    const char *sysfs_root = "/sys";
};

/// The locations in use.
extern file_paths_t file_paths;

}  // namespace vorl
