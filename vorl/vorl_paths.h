// Fixed file locations of vorl.
#pragma once

/// Every file vorl reads or writes by a fixed name. The program always uses the defaults; the
/// tests point them at a private directory instead of the node's real files.
struct vorl_paths_t {
    const char *debug_switch = "/tmp/vorl_debug_on";
    const char *key_file = "/opt/ZOT/KVN-3/etc/.scsi_key";
    const char *multipath_conf = "/etc/multipath.conf";
    const char *reserved_drives = "/opt/ZOT/KVN-3/etc/.reserved_drives";
    const char *reserved_drives_lock = "/opt/ZOT/KVN-3/etc/.reserved_drives.new";
    const char *scsi_reserve_blacklist = "/opt/ZOT/KVN-3/etc/.SCSI_reserve_blacklist";
    const char *pgr3_blacklist = "/opt/ZOT/KVN-3/etc/.PGR3_blacklist";
    const char *etc_pgr3_blacklist = "/etc/PGR3.blacklist";
    const char *scsi_reserve_toxic = "/opt/ZOT/KVN-3/etc/.SCSI_reserve_toxic";
    const char *pgr3_toxic = "/opt/ZOT/KVN-3/etc/.PGR3_toxic";
    const char *etc_pgr3_toxic = "/etc/PGR3.toxic";
    /// The configuration store the assertion reads its time limits from.
    const char *kvncdb_store = "/opt/ZOT/KVN-3/etc/kvncdb.conf";
    /// Mount point of sysfs, where device-mapper devices show their UUID.
    const char *sysfs_root = "/sys";
};

/// The locations in use.
extern vorl_paths_t vorl_paths;
