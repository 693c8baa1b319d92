// Floor of an assertion run for the lab benchmark: one process that, for each
// disc named on the command line in turn, opens it, sends one PERSISTENT
// RESERVE IN (READ RESERVATION) through SG_IO and closes it. Nothing more: no
// key file, no list, no configuration, no decoding beyond the status.
//
//   pr_floor [-t TIMEOUT_MS] DEVICE...
//
// Exit status 0 when every disc answered GOOD, 1 otherwise (each disc that
// did not is named on standard error), 2 on a usage error.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool read_reservation(const char *path, unsigned timeout_ms) {
    int fd = ::open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: open: %s\n", path, std::strerror(errno));
        return false;
    }
    uint8_t cdb[10] = {0x5e, 0x01, 0, 0, 0, 0, 0, 0, 24, 0};
    uint8_t reply[24] = {};
    uint8_t sense[32] = {};
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.dxfer_direction = SG_DXFER_FROM_DEV;
    hdr.cmd_len = sizeof cdb;
    hdr.cmdp = cdb;
    hdr.dxfer_len = sizeof reply;
    hdr.dxferp = reply;
    hdr.mx_sb_len = sizeof sense;
    hdr.sbp = sense;
    hdr.timeout = timeout_ms;
    bool good = ::ioctl(fd, SG_IO, &hdr) == 0 && hdr.status == 0 && hdr.host_status == 0 &&
                hdr.driver_status == 0;
    if (!good) {
        std::fprintf(stderr, "%s: status 0x%02x host 0x%02x driver 0x%02x\n", path, hdr.status,
                     hdr.host_status, hdr.driver_status);
    }
    ::close(fd);
    return good;
}

}  // namespace

int main(int argc, char **argv) {
    unsigned timeout_ms = 5000;
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "-t") == 0) {
        timeout_ms = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
        first = 3;
    }
    if (first >= argc) {
        std::fputs("usage: pr_floor [-t TIMEOUT_MS] DEVICE...\n", stderr);
        return 2;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        if (!read_reservation(argv[i], timeout_ms)) {
            status = 1;
        }
    }
    return status;
}
