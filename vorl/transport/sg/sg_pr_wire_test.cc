// The PERSISTENT RESERVE IN/OUT commands on the wire through SG_IO: the CDBs, the parameter list
// and the request header byte for byte.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

#include "sg_transport_fixture.h"
#include "transport/device_transport.h"
#include "transport/reservation_transport.h"
#include "transport/sg/sg_transport.h"

namespace vorl {
namespace {

using namespace sg_test;

/// The fixed fields of a PERSISTENT RESERVE request header: 'S', a 10-byte CDB, a 64-byte sense
/// buffer, 60 s, and nothing else set.
void expect_pr_header(const sg_io_hdr_t &hdr, int direction, unsigned int dxfer_len) {
    EXPECT_EQ(hdr.interface_id, 'S');
    EXPECT_EQ(hdr.dxfer_direction, direction);
    EXPECT_EQ(hdr.cmd_len, 10);
    EXPECT_EQ(hdr.mx_sb_len, 64);
    EXPECT_EQ(hdr.dxfer_len, dxfer_len);
    EXPECT_EQ(hdr.timeout, 60000u);
    EXPECT_EQ(hdr.iovec_count, 0);
    EXPECT_EQ(hdr.flags, 0u);
    EXPECT_EQ(hdr.pack_id, 0);
    EXPECT_EQ(hdr.usr_ptr, nullptr);
}

class PrWireFormat : public SgTransportTest {};

// ---------------------------------------------------------------------------------------------
// Bytes on the wire (SPC: PERSISTENT RESERVE IN/OUT CDBs and parameter list)

TEST_F(PrWireFormat, PersistentReserveInCdbAndHeader) {
    struct Row {
        uint8_t action;
        std::array<uint8_t, 10> cdb;
    };
    // Byte 0 operation code 5Eh, byte 1 bits 4-0 service action, bytes 7-8 allocation length.
    const Row rows[] = {
        {0x00, {0x5e, 0x00, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},
        {0x01, {0x5e, 0x01, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},
        {0x02, {0x5e, 0x02, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},
        {0x21, {0x5e, 0x01, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},  // bits 7-5 never set
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.action));
        lun.clear_log();
        prin(row.action);
        ASSERT_EQ(lun.log().size(), 1u);
        const soft_scsi::request_t &req = lun.log().back();
        EXPECT_EQ(req.request, static_cast<unsigned long>(SG_IO));
        EXPECT_EQ(req.cdb, Bytes(row.cdb.begin(), row.cdb.end()));
        expect_pr_header(req.hdr_in, SG_DXFER_FROM_DEV, 2048u);
    }
}

struct ProutWireRow {
    const char *name;
    uint8_t action, scope, type;
    std::array<uint8_t, 10> cdb;
    Bytes list;
};

/// PERSISTENT RESERVE OUT requests and the CDB and parameter list each puts on the wire.
std::vector<ProutWireRow> prout_wire_rows() {
    const Bytes zero8(8, 0);
    // Bytes 16-23: obsolete, the SPEC_I_PT/ALL_TG_PT/APTPL byte (20), reserved, obsolete.
    const Bytes tail(8, 0);
    return {
        {"REGISTER: key and service action key, no scope/type",
         0,
         0,
         5,
         {0x5f, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), bytes(kKeyB), tail})},
        {"RESERVE: key only, type 3 in byte 2",
         1,
         0,
         3,
         {0x5f, 0x01, 0x03, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), zero8, tail})},
        {"RESERVE: scope in bits 7-4",
         1,
         1,
         6,
         {0x5f, 0x01, 0x16, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), zero8, tail})},
        {"RELEASE: key only, type in byte 2",
         2,
         0,
         5,
         {0x5f, 0x02, 0x05, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), zero8, tail})},
        {"PREEMPT AND ABORT: both keys, type in byte 2",
         5,
         0,
         5,
         {0x5f, 0x05, 0x05, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), bytes(kKeyB), tail})},
        {"REGISTER AND IGNORE EXISTING KEY: both keys, no scope/type",
         6,
         0,
         5,
         {0x5f, 0x06, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), bytes(kKeyB), tail})},
        {"CLEAR is sent with an all-zero list",
         3,
         0,
         5,
         {0x5f, 0x03, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         Bytes(24, 0)},
        {"PREEMPT is sent with an all-zero list",
         4,
         0,
         5,
         {0x5f, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         Bytes(24, 0)},
        {"service action keeps its low five bits",
         0x27,
         0,
         5,
         {0x5f, 0x07, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         Bytes(24, 0)},
    };
}

TEST_F(PrWireFormat, PersistentReserveOutCdbParameterListAndHeader) {
    // APTPL reaches only the multipath request: byte 20 stays 0 here.
    opts.settings.APTPL = true;
    for (const ProutWireRow &row : prout_wire_rows()) {
        SCOPED_TRACE(row.name);
        lun.clear_log();
        prout(row.action, kKeyA, kKeyB, row.type, row.scope);
        ASSERT_EQ(lun.log().size(), 1u);
        const soft_scsi::request_t &req = lun.log().back();
        EXPECT_EQ(req.cdb, Bytes(row.cdb.begin(), row.cdb.end()));
        EXPECT_EQ(req.data_out, row.list);
        expect_pr_header(req.hdr_in, SG_DXFER_TO_DEV, 24u);
    }
}

}  // namespace

}  // namespace vorl
