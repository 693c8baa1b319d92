// Floor of an assertion run for the lab benchmark: one process that, for each
// disc named on the command line in turn, opens it, sends one PERSISTENT
// RESERVE IN (READ RESERVATION) through SG_IO and closes it. Nothing more: no
// key file, no list, no configuration, no decoding beyond the status.
//
// With -p it also sends what the assertion sends after the READ RESERVATION
// of a held disc: PERSISTENT RESERVE OUT REGISTER with both keys zero (the
// nexus probe; it changes nothing). GOOD and RESERVATION CONFLICT both count
// as an answer, as they do for the probe. This is the floor the assertion is
// compared with; the form without -p is kept for the older figures.
//
// With -n the discs are NVMe namespaces: for each, open, the namespace id
// (NVME_IOCTL_ID), one Reservation Report with extended data (4096 bytes, as
// the assertion's first report) through NVME_IOCTL_IO_CMD, close.
//
//   pr_floor [-p | -n] [-t TIMEOUT_MS] DEVICE...
//
// Exit status 0 when every disc answered, 1 otherwise (each disc that did not
// is named on standard error), 2 on a usage error.
#include <fcntl.h>
#include <linux/nvme_ioctl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint8_t kReservationConflict = 0x18;

// Sends one command; true when the device answered GOOD (or, with
// `conflict_ok`, RESERVATION CONFLICT) with no transport error.
bool send(int fd, const char *path, uint8_t *cdb, uint8_t cdb_len, int direction, uint8_t *data,
          unsigned data_len, unsigned timeout_ms, bool conflict_ok) {
    uint8_t sense[32] = {};
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = direction;
    hdr.cmd_len = cdb_len;
    hdr.cmdp = cdb;
    hdr.dxfer_len = data_len;
    hdr.dxferp = data;
    hdr.mx_sb_len = sizeof sense;
    hdr.sbp = sense;
    hdr.timeout = timeout_ms;
    const bool good = ::ioctl(fd, SG_IO, &hdr) == 0 && hdr.host_status == 0 &&
                      hdr.driver_status == 0 &&
                      (hdr.status == 0 || (conflict_ok && hdr.status == kReservationConflict));
    if (!good) {
        std::fprintf(stderr, "%s: opcode 0x%02x status 0x%02x host 0x%02x driver 0x%02x\n", path,
                     cdb[0], hdr.status, hdr.host_status, hdr.driver_status);
    }
    return good;
}

bool check_disc(const char *path, unsigned timeout_ms, bool probe) {
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: open: %s\n", path, std::strerror(errno));
        return false;
    }
    uint8_t read_cdb[10] = {0x5e, 0x01, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t reply[24] = {};
    bool good = send(fd, path, read_cdb, sizeof read_cdb, SG_DXFER_FROM_DEV, reply, sizeof reply,
                     timeout_ms, false);
    if (good && probe) {
        // REGISTER, parameter list of 24 bytes, all zero.
        uint8_t register_cdb[10] = {0x5f, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
        uint8_t params[24] = {};
        good = send(fd, path, register_cdb, sizeof register_cdb, SG_DXFER_TO_DEV, params,
                    sizeof params, timeout_ms, true);
    }
    ::close(fd);
    return good;
}

/// One Reservation Report on the NVMe namespace `path`; true when it completed with status 0.
bool check_namespace(const char *path, unsigned timeout_ms) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: open: %s\n", path, std::strerror(errno));
        return false;
    }
    const int nsid = ::ioctl(fd, NVME_IOCTL_ID);
    static uint8_t report[4096];
    nvme_passthru_cmd cmd{};
    cmd.opcode = 0x0e;  // Reservation Report
    cmd.nsid = static_cast<uint32_t>(nsid);
    cmd.addr = reinterpret_cast<uintptr_t>(report);
    cmd.data_len = sizeof report;
    cmd.cdw10 = sizeof report / 4 - 1;  // dwords, 0's based
    cmd.cdw11 = 1;                      // extended data structure
    cmd.timeout_ms = timeout_ms;
    const int result = nsid > 0 ? ::ioctl(fd, NVME_IOCTL_IO_CMD, &cmd) : -1;
    if (result != 0) {
        std::fprintf(stderr, "%s: nsid %d, report result %d (%s)\n", path, nsid, result,
                     result < 0 ? std::strerror(errno) : "NVMe status");
    }
    ::close(fd);
    return result == 0;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned timeout_ms = 5000;
    bool probe = false;
    bool nvme = false;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "-p") == 0) {
        probe = true;
        ++first;
    } else if (first < argc && std::strcmp(argv[first], "-n") == 0) {
        nvme = true;
        ++first;
    }
    if (argc > first + 1 && std::strcmp(argv[first], "-t") == 0) {
        timeout_ms = static_cast<unsigned>(std::strtoul(argv[first + 1], nullptr, 10));
        first += 2;
    }
    if (first >= argc) {
        std::fputs("usage: pr_floor [-p | -n] [-t TIMEOUT_MS] DEVICE...\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        if (!(nvme ? check_namespace(argv[i], timeout_ms)
                   : check_disc(argv[i], timeout_ms, probe))) {
            status = 1;
        }
    }
    return status;
}
