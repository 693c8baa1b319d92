// What the host's NVMe configuration must give for NVMe reservations: NVMe reservations belong
// to the host identifier a controller was connected with, not to a path. A host that connects
// with the kernel's default identity (made up anew each time the fabrics module loads) would
// find its registrations belonging to a host that no longer exists after a reboot, and two
// hosts that share an identity are one host to the namespace and can never fence each other.
#pragma once

#include <string>
#include <vector>

namespace vorl {

/// Where the host's NVMe configuration and the kernel's view of it are read; tests point them
/// at a private directory.
struct nvme_host_paths_t {
    /// Present while the kernel has the NVMe driver (loaded or built in).
    std::string nvme_module = "/sys/module/nvme_core";
    /// One directory per NVMe controller; a fabrics controller has `hostnqn` and `hostid`.
    std::string controllers = "/sys/class/nvme";
    /// Where this host's device nodes are: only a controller with a node here (`/dev/nvmeK`) is
    /// this host's. Another mount namespace on the same kernel (a container, another node of a
    /// test bed) sees the kernel's every controller in sysfs but only its own in its /dev.
    std::string dev_dir = "/dev";
    /// The host NQN and host identifier the connections are made with (nvme-cli's files).
    std::string hostnqn = "/etc/nvme/hostnqn";
    std::string hostid = "/etc/nvme/hostid";
};

/// The paths in use.
nvme_host_paths_t &nvme_host_paths();

/// Whether the running kernel has the NVMe driver.
bool nvme_driver_present();

/// The problems of the host's NVMe identity, one line each, empty when it is sound or when no
/// fabrics controller of this host is connected (a node without shared NVMe namespaces needs
/// none; a controller without a node in this host's /dev is another's): the host
/// NQN or host identifier missing or malformed, a host identifier of zeros, a controller
/// connected with another NQN or identifier than the configured ones.
std::vector<std::string> nvme_host_identity_problems();

/// Logs each problem as an error; true when there is none.
bool check_nvme_host_identity();

}  // namespace vorl
