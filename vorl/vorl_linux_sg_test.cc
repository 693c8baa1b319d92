// Tests of the SG_IO transport against the software SCSI target: the bytes on the wire, the
// decoding of replies, the reissue after UNIT ATTENTION, failures and the reply dump; and the
// persistent-reservation rules of the target itself.
#include "vorl_linux_sg.h"
#include "vorl_linux_sg_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "soft_scsi_target.h"
#include "stdout_capture.h"
#include "vorl_help.h"
#include "vorl_linux_multipath.h"
#include "vorl_reservation_transport.h"

namespace {
/// Size of the next allocation that is to fail, 0 for none (see the READ KEYS memory test).
size_t fail_allocation_of = 0;
}  // namespace

// The replacement allocates with malloc; the compiler cannot tell that its delete matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
    // The trap works once: it is disarmed before the throw, so that later allocations, including
    // those made while the failure is handled, succeed. A test can also tell from the zero that
    // the allocation it aimed at really took place.
    if (fail_allocation_of != 0 && size == fail_allocation_of) {
        fail_allocation_of = 0;
        throw std::bad_alloc();
    }
    // malloc may return null for a size of zero, which would look like a lack of memory here,
    // while operator new has to return a usable pointer. One byte is asked for instead.
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
// Memory from the replacement above comes from malloc, so it has to go back through free. The
// sized form below has to be replaced as well, because the compiler may call either one for the
// same object.
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace {

using soft_scsi::match_prin;
using soft_scsi::match_prout;
using soft_scsi::sense_t;
using Bytes = std::vector<uint8_t>;

// The bytes of the first two keys differ from one another, so a reversed or shifted copy cannot
// compare equal. `kZero` stands for no key, as in a first registration or an unregistration.
constexpr pgr3_key_t kKeyA{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr pgr3_key_t kKeyB{0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
constexpr pgr3_key_t kKeyC{0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c, 0x0c};
constexpr pgr3_key_t kZero{};

/// Raises the debug threshold for the lifetime of the object.
class DebugLevel {
  public:
    // `vorl_set_debug_level` is given a difference and not a level. From a threshold of 0, asking
    // for 2 passes +2 here and the destructor passes -2, which brings back the level that was in
    // force, even when a test fails half way.
    explicit DebugLevel(int32_t level) : amount_(level - vorl_get_debug_level()) {
        vorl_set_debug_level(amount_);
    }
    ~DebugLevel() { vorl_set_debug_level(-amount_); }
    // A copy would apply the negative difference a second time on destruction and leave the
    // threshold too low for the tests that follow.
    DebugLevel(const DebugLevel &) = delete;
    DebugLevel &operator=(const DebugLevel &) = delete;

  private:
    int32_t amount_;
};

/// Lines of `lines` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::vector<std::string> &lines,
                                        const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : lines) {
        // Searching backwards from position 0 can match at the very start of the line alone, so
        // this is a prefix test that does not scan the rest.
        if (l.rfind(prefix, 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// Compares complete lines, so the expected text has to include the DEBUG prefix and leave out the
// line end.
bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes bytes(const pgr3_key_t &key) {
    return Bytes(key.begin(), key.end());
}

// What a PERSISTENT RESERVE OUT left behind: the return value, the masked SCSI status and errno. A
// command refused by the device has result 0 and a non-zero status; one that was not issued has
// result -1.
struct Outcome {
    int32_t result;
    uint8_t status;
    int error;
};

/// The fixed fields of a PERSISTENT RESERVE request header: 'S', a 10-byte CDB, a 64-byte sense
/// buffer, 60 s, and nothing else set.
void expect_pr_header(const sg_io_hdr_t &hdr, int direction, unsigned int dxfer_len) {
    EXPECT_EQ(hdr.interface_id, 'S');
    EXPECT_EQ(hdr.dxfer_direction, direction);
    EXPECT_EQ(hdr.cmd_len, 10);
    EXPECT_EQ(hdr.mx_sb_len, 64);
    EXPECT_EQ(hdr.dxfer_len, dxfer_len);
    EXPECT_EQ(hdr.timeout, 60000u);
    // The remaining checks make sure that the header was zeroed before it was filled: a stray
    // scatter count, flag or user pointer would change how the driver reads the request.
    EXPECT_EQ(hdr.iovec_count, 0);
    EXPECT_EQ(hdr.flags, 0u);
    EXPECT_EQ(hdr.pack_id, 0);
    EXPECT_EQ(hdr.usr_ptr, nullptr);
}

/// One logical unit with two host paths; the current device is host A's path.
class SgTest : public ::testing::Test {
  protected:
    // The paths are added in a fixed order, A before B, and tests that name a path by number rely
    // on it. Both start without a registration.
    void SetUp() override {
        host_a = lun.add_path();
        host_b = lun.add_path();
        use(host_a);
    }

    void use(int nexus) {
        // Opens a new descriptor on the path and gives it to `dev`. The target recognises the
        // sending host by that descriptor, so switching hosts means switching descriptors. A
        // failing ASSERT leaves just this function, not the test that called it.
        dev.fd = lun.open(nexus);
        ASSERT_TRUE(dev.fd);
        dev.path = lun.path(nexus);
        opts.current_device = &dev;
    }

    Outcome prout(uint8_t action, const pgr3_key_t &key, const pgr3_key_t &sa_key = kZero,
                  uint8_t type = 0, uint8_t scope = 0) {
        prout_params_t p;
        p.action = action;
        p.key = key;
        p.sa_key = sa_key;
        p.type = type;
        p.scope = scope;
        const int32_t rc = vorl_linux_reserve_out(opts.settings, dev, &p);
        // The members of a braced list are evaluated from left to right after the call has
        // finished, so errno is copied before another library call of the test can change it.
        return {rc, p.scsi_status, errno};
    }

    /// Sends `action` from `nexus`, then returns to host A.
    Outcome prout_from(int nexus, uint8_t action, const pgr3_key_t &key,
                       const pgr3_key_t &sa_key = kZero, uint8_t type = 0) {
        // Going back to host A at the end keeps the rule that a test acts as host A unless it says
        // otherwise; a command that follows would else be sent from the wrong nexus.
        use(nexus);
        const Outcome o = prout(action, key, sa_key, type);
        use(host_a);
        return o;
    }

    prin_response_t prin(uint8_t action, int32_t *rc = nullptr) {
        prin_response_t r;
        // The action is the input part of the record. The transport reads it, clears the rest and
        // puts it back.
        r.action = action;
        const int32_t result = vorl_linux_reserve_in(opts.settings, dev, &r);
        if (rc != nullptr) {
            *rc = result;
        }
        return r;
    }

    prin_response_read_keys_t read_keys(int32_t *rc = nullptr) {
        return prin(PR_IN_READ_KEYS, rc).prin_union.prin_response_read_keys;
    }
    prin_response_read_resv_t read_resv(int32_t *rc = nullptr) {
        return prin(PR_IN_READ_RESERVATION, rc).prin_union.prin_response_read_resv;
    }

    // Declared before `dev` so that it is destroyed after it: the descriptor kept in `dev` was
    // opened on this target.
    soft_scsi::soft_scsi_target lun;
    int host_a = -1;
    int host_b = -1;
    disk_device_t dev;
    options_t opts;
};

// ---------------------------------------------------------------------------------------------
// Bytes on the wire (SPC: PERSISTENT RESERVE IN/OUT CDBs and parameter list)

TEST_F(SgTest, PersistentReserveInCdbAndHeader) {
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
    // The row with 21h proves the five-bit mask: 21h & 1Fh is 01h, so its CDB equals that of the
    // row with 01h. The expected 08h 00h in bytes 7 and 8 is 2048, the same number that the header
    // check expects as transfer length.
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.action));
        // Each row needs an empty log, since the check below counts the requests and one too many
        // would point to an unwanted repeat.
        lun.clear_log();
        prin(row.action);
        ASSERT_EQ(lun.log().size(), 1u);
        const soft_scsi::request_t &req = lun.log().back();
        EXPECT_EQ(req.request, static_cast<unsigned long>(SG_IO));
        EXPECT_EQ(req.cdb, Bytes(row.cdb.begin(), row.cdb.end()));
        expect_pr_header(req.hdr_in, SG_DXFER_FROM_DEV, 2048u);
    }
}

// Each row is sent with both keys, a type and a scope set, so the table shows which of them an
// action lets through and which it drops. REGISTER, for example, is given type 5 but has to send
// 00h in byte 2.
TEST_F(SgTest, PersistentReserveOutCdbParameterListAndHeader) {
    struct Row {
        const char *name;
        uint8_t action, scope, type;
        std::array<uint8_t, 10> cdb;
        Bytes list;
    };
    // Fills the place of the service action key in the rows whose action does not use one.
    // Together with the first key and the tail this makes 8 + 8 + 8 = 24 bytes, the 18h expected
    // in byte 8 of the CDB.
    const Bytes zero8(8, 0);
    // Bytes 16-23: obsolete, the SPEC_I_PT/ALL_TG_PT/APTPL byte (20), reserved, obsolete.
    const Bytes tail(8, 0);
    const Row rows[] = {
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
    // APTPL reaches only the multipath request: byte 20 stays 0 here.
    opts.settings.APTPL = B_TRUE;
    // The target may refuse some of these commands, for instance a RESERVE from an unregistered
    // path. That does not matter here, because the log keeps the bytes as they were sent and the
    // status is not looked at.
    for (const Row &row : rows) {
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

TEST_F(SgTest, GenericRequestPassesTheCallersFieldsAndReturnsTheData) {
    lun.set_inquiry("ACME", "SHARED DISC", "0042");
    const uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
    uint8_t data[96] = {};
    // Starts at a value no successful call leaves, so the zero checked below must have been
    // written by the transport.
    uint8_t status = 0xff;
    // Only the low 8 bits of the CDB length reach the header.
    const int32_t rc =
        vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 256 + 6, data, sizeof data, SG_DXFER_FROM_DEV, &status);
    // The length passed is 262, or 106h, whose low byte is 6; the log therefore has to show a
    // six-byte CDB. The allocation length 60h in byte 4 is the 96 bytes of `data`.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, 0);
    const sg_io_hdr_t &hdr = lun.log().back().hdr_in;
    EXPECT_EQ(hdr.interface_id, 'S');
    EXPECT_EQ(hdr.cmd_len, 6);
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(hdr.dxfer_len, 96u);
    EXPECT_EQ(hdr.mx_sb_len, 64);
    EXPECT_EQ(hdr.timeout, 60000u);
    EXPECT_EQ(lun.log().back().cdb, Bytes(cdb, cdb + 6));
    // Standard INQUIRY data holds the vendor in bytes 8 to 15, the product in bytes 16 to 31 and
    // the revision in bytes 32 to 35. Short texts are filled up with spaces, which is why the
    // expected strings have trailing blanks.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 8), "ACME    ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 16, 16), "SHARED DISC     ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 32, 4), "0042");
}

// The length is refused before a request is made: the log stays empty, errno says EINVAL, and the
// status is still reset from FFh to 0, so the caller does not read an old value.
TEST_F(SgTest, GenericRequestRefusesNegativeLengths) {
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96];
    uint8_t status = 0xff;
    EXPECT_EQ(vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 6, data, -1, SG_DXFER_FROM_DEV, &status), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(lun.log().empty());
}

// ---------------------------------------------------------------------------------------------
// Decoding of PERSISTENT RESERVE IN data

TEST_F(SgTest, ReadKeysDecoding) {
    struct Row {
        const char *name;
        Bytes reply;
        uint32_t generation, additional_len, key_count;
        key_list_t keys;
    };
    // The count is the smaller of the keys announced and the keys that arrived. In the first row
    // 20 / 8 and (28 - 8) / 8 both give 2; in the third FFFFFFF8h announces over 536 million keys
    // while (16 - 8) / 8 leaves 1; in the fourth the three bytes of the second key are dropped.
    const Row rows[] = {
        {"generation 00 00 01 02, ADDITIONAL LENGTH 20: two keys, last 4 bytes ignored",
         cat({{0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x14},
              bytes(kKeyA),
              bytes(kKeyB),
              {0xde, 0xad, 0xbe, 0xef}}),
         258,
         20,
         2,
         {kKeyA, kKeyB}},
        {"no registrations", {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}, 7, 0, 0, {}},
        {"ADDITIONAL LENGTH FFFFFFF8h with 16 bytes returned: one key",
         cat({{0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xf8}, bytes(kKeyA)}),
         1,
         0xfffffff8u,
         1,
         {kKeyA}},
        {"reply ends inside the second key",
         cat({{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}, bytes(kKeyA), {1, 2, 3}}),
         1,
         16,
         1,
         {kKeyA}},
        // Byte 3 did not arrive and counts as zero: 00 00 01 00.
        {"reply ends inside the header", {0x00, 0x00, 0x01}, 256, 0, 0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The decoder alone: the transport refuses a reply shorter than its header before it.
        prin_response_read_keys_t keys;
        vorl_linux_decode_read_keys(row.reply.data(), row.reply.size(), 0, keys);
        EXPECT_EQ(keys.scsi_status, 0);
        EXPECT_EQ(keys.pr_generation, row.generation);
        EXPECT_EQ(keys.additional_len, row.additional_len);
        EXPECT_EQ(keys.key_count, row.key_count);
        // An empty list and no list are different answers: a decoded reply without registrations
        // still has a list. The assertion also guards the dereference on the next line.
        ASSERT_TRUE(keys.key_list.has_value());
        EXPECT_EQ(*keys.key_list, row.keys);
    }
}

// Guards the upper bound of the key loop. The length FFFFFFF8h is itself divisible by eight, so
// nothing but the number of received bytes can stop the decoder at the end of the 2048-byte
// buffer.
TEST_F(SgTest, ReadKeysNeverReadsPastTheBuffer) {
    // A full 2048-byte reply announcing far more keys than fit: 255 keys after the header.
    Bytes reply = {0, 0, 0, 9, 0xff, 0xff, 0xff, 0xf8};
    // 2040 bytes follow the header. Each run of eight has the same value, so key 0 is all 00h and
    // the last one has bytes of 2039 / 8 = 254, which shows that it was copied from the right
    // offset.
    for (size_t i = 0; reply.size() < VORL_PR_IN_REPLY_LEN; ++i) {
        reply.push_back(static_cast<uint8_t>(i / 8));
    }
    lun.canned_reply(reply, 1, match_prin(PR_IN_READ_KEYS));
    const prin_response_read_keys_t keys = read_keys();
    EXPECT_EQ(keys.additional_len, 0xfffffff8u);
    EXPECT_EQ(keys.key_count, (2048u - 8u) / 8u);
    ASSERT_EQ(keys.key_list->size(), 255u);
    pgr3_key_t last{};
    last.fill(254);  // key j is filled with the byte j
    EXPECT_EQ(keys.key_list->back(), last);
}

// The header and one key make 16 bytes, so (16 - 8) / 8 = 1 key is read although an additional
// length of 16 announces two. If the residual count were ignored, a second key made of EEh bytes
// would appear.
TEST_F(SgTest, ReadKeysIgnoresBytesBeyondTheResidualCount) {
    // One key registered, the reply claims two, and the buffer beyond the bytes the device
    // returned holds stale data: only the returned key may be read.
    lun.set_registration(host_a, kKeyA);
    lun.lie_additional_length(16);
    lun.truncate_reply(16, 1, match_prin(), uint8_t{0xee});
    const prin_response_read_keys_t keys = read_keys();
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_count, 1u);
    EXPECT_EQ(*keys.key_list, key_list_t{kKeyA});
}

// A shortened or empty key list would tell the caller that a host is not registered. The failure
// therefore has to come back as a command that was not issued, with the record cleared but for its
// action.
TEST_F(SgTest, ReadKeysOutOfMemoryCountsAsNotIssued) {
    // Three keys: the list of 3 keys is the one allocation of 24 bytes the decoding makes.
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_registration(lun.add_path(), kKeyC);
    prin_response_t r;
    r.action = PR_IN_READ_KEYS;
    vorl_device_transport(opts.settings, dev);  // chosen before the allocation that is made to fail
    // Armed directly before the call, because the trap springs on the first allocation of exactly
    // 24 bytes, wherever it is made.
    fail_allocation_of = 3 * sizeof(pgr3_key_t);
    const int32_t rc = vorl_linux_reserve_in(opts.settings, dev, &r);
    // Copied at once, since the assertions that follow may change errno.
    const int error = errno;
    // Without this check the test could pass for another reason or leave the trap armed for a
    // later test.
    ASSERT_EQ(fail_allocation_of, 0u) << "the key list was not allocated";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(r.action, PR_IN_READ_KEYS);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.key_count, 0u);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.pr_generation, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
}

// `key_count` counts the descriptors that arrived, so a cut one gives (20 - 8) / 16 = 0 and no
// key, while 32 announced bytes with one full descriptor give 1. The byte 26h splits into scope 2
// and type 6.
TEST_F(SgTest, ReadReservationDecoding) {
    struct Row {
        const char *name;
        Bytes reply;
        uint32_t generation, additional_len, key_count;
        std::optional<pgr3_key_t> key;
        uint8_t scope, type;
    };
    const Bytes obsolete4(4, 0);
    const Row rows[] = {
        {"no reservation", {0, 0, 0, 3, 0, 0, 0, 0}, 3, 0, 0, std::nullopt, 0, 0},
        {"one descriptor, scope 0 type 5",
         cat({{0, 0, 0, 4, 0, 0, 0, 16}, bytes(kKeyA), obsolete4, {0x00, 0x05, 0, 0}}), 4, 16, 1,
         kKeyA, 0, 5},
        {"scope in the upper four bits of byte 21",
         cat({{0, 0, 0, 4, 0, 0, 0, 16}, bytes(kKeyB), obsolete4, {0x00, 0x26, 0, 0}}), 4, 16, 1,
         kKeyB, 2, 6},
        {"descriptor cut short: not read",
         cat({{0, 0, 0, 4, 0, 0, 0, 16}, bytes(kKeyA), obsolete4}), 4, 16, 0, std::nullopt, 0, 0},
        {"two descriptors announced, one returned",
         cat({{0, 0, 0, 5, 0, 0, 0, 32}, bytes(kKeyA), obsolete4, {0x00, 0x05, 0, 0}}), 5, 32, 1,
         kKeyA, 0, 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The decoder alone: the transport refuses a cut descriptor before it.
        prin_response_read_resv_t resv;
        vorl_linux_decode_read_resv(row.reply.data(), row.reply.size(), 0, resv);
        EXPECT_EQ(resv.pr_generation, row.generation);
        EXPECT_EQ(resv.additional_len, row.additional_len);
        EXPECT_EQ(resv.key_count, row.key_count);
        EXPECT_EQ(resv.key, row.key);
        EXPECT_EQ(resv.scope, row.scope);
        EXPECT_EQ(resv.type, row.type);
    }
}

// The result stays 0 because the request was issued; it is the classified outcome that turns to
// failed. Treating such a reply as empty would report a reserved disc as free.
TEST_F(SgTest, ShortPrInRepliesAreFailedNotEmpty) {
    // A reply that ends inside its header, or announces a reservation whose descriptor did not
    // arrive (the rest of the buffer holding stale bytes), says nothing about the holder.
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    struct Row {
        const char *name;
        uint8_t action;
        uint32_t delivered;
    };
    // A reservation needs 8 + 16 = 24 bytes, so 20 is too short although the whole key has
    // arrived. The other two rows stop inside the 8-byte header, after 5 and 7 bytes.
    const Row rows[] = {
        {"READ RESERVATION, descriptor cut", PR_IN_READ_RESERVATION, 20},
        {"READ RESERVATION, header cut", PR_IN_READ_RESERVATION, 5},
        {"READ KEYS, header cut", PR_IN_READ_KEYS, 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The filler 55h stands in the buffer where nothing was delivered. It would show up as a
        // key, a scope or a length if the transport read past the bytes it was given.
        lun.truncate_reply(row.delivered, 1, match_prin(), uint8_t{0x55});
        prin_response_t response;
        response.action = row.action;
        pr_reply_t reply;
        EXPECT_EQ(vorl_linux_reserve_in(opts.settings, dev, &response, &reply), 0);
        EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
        EXPECT_EQ(std::string(reply.detail).rfind("short reply", 0), 0u) << reply.detail;
        // Both parts of the response are looked at, whichever action was sent, since a refused
        // reply may not leave a value in either.
        EXPECT_FALSE(response.prin_union.prin_response_read_resv.key.has_value());
        EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    }
}

// These actions are sent, but no decoder exists for them. A caller gets result 0 and its action
// back, with neither a key list nor a reservation, although host A is registered.
TEST_F(SgTest, OtherPrInActionReturnsAClearedResponse) {
    lun.set_registration(host_a, kKeyA);
    for (uint8_t action : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(action));
        int32_t rc = -1;
        const prin_response_t r = prin(action, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.action, action);
        EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
        EXPECT_EQ(r.prin_union.prin_response_read_keys.additional_len, 0u);
        EXPECT_FALSE(r.prin_union.prin_response_read_resv.key.has_value());
    }
}

// The record is filled with values of an earlier answer, in the part that the action uses and in
// the part that it does not. The unit has no reservation, so a key or a count of 9 found
// afterwards would be a leftover.
TEST_F(SgTest, ResponseRecordIsClearedBeforeFilling) {
    prin_response_t r;
    r.action = PR_IN_READ_RESERVATION;
    r.prin_union.prin_response_read_resv.key = kKeyC;
    r.prin_union.prin_response_read_resv.key_count = 9;
    r.prin_union.prin_response_read_keys.key_list = key_list_t{kKeyC};
    ASSERT_EQ(vorl_linux_reserve_in(opts.settings, dev, &r), 0);
    EXPECT_EQ(r.action, PR_IN_READ_RESERVATION);
    EXPECT_FALSE(r.prin_union.prin_response_read_resv.key.has_value());
    EXPECT_EQ(r.prin_union.prin_response_read_resv.key_count, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
}

// The rows cover a full reply, a short one (2048 - 2040 = 8), one with nothing delivered, and two
// residuals outside the sensible range. 4096 exceeds the request and has to give 0 instead of
// wrapping; -16 may not raise the length above 2048.
TEST(SgPure, ReceivedLength) {
    struct Row {
        uint32_t dxfer_len;
        int32_t resid;
        size_t received;
    };
    const Row rows[] = {
        {2048, 0, 2048}, {2048, 2040, 8},   {2048, 2048, 0},
        {2048, 4096, 0}, {2048, -16, 2048}, {24, 0, 24},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(vorl_linux_received_len(row.dxfer_len, row.resid), row.received)
            << row.dxfer_len << " " << row.resid;
    }
}

// Passes sense data cut at various lengths, because a code may be used just when its byte was
// written. The additional codes are taken as a pair: 13 bytes of the fixed format include the
// first code but not its qualifier, so both are expected as 0. An unreadable key is -1.
TEST(SgPure, SenseOfEachFormatWithinTheBytesWritten) {
    struct Row {
        const char *name;
        Bytes sense;
        int16_t key;
        uint8_t asc;
        uint8_t ascq;
    };
    const Row rows[] = {
        {"fixed, current",
         {0x70, 0x00, 0x06, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x29, 0x00},
         6,
         0x29,
         0},
        {"fixed, deferred", {0x71, 0x00, 0x06}, 6, 0, 0},
        {"fixed with VALID bit", {0xf0, 0x00, 0x05}, 5, 0, 0},
        {"fixed, key byte not written", {0x70, 0x00}, -1, 0, 0},
        {"fixed, ASCQ byte not written",
         {0x70, 0, 0x02, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x04},
         2,
         0,
         0},
        {"fixed, upper bits of byte 2 ignored", {0x70, 0x00, 0xe6}, 6, 0, 0},
        {"descriptor, current", {0x72, 0x06, 0x2a, 0x05, 0, 0, 0, 0}, 6, 0x2a, 0x05},
        {"descriptor, deferred", {0x73, 0x02}, 2, 0, 0},
        {"descriptor, key byte not written", {0x72}, -1, 0, 0},
        {"vendor-specific format", {0x7f, 0x06, 0x06}, -1, 0, 0},
        {"nothing written", {}, -1, 0, 0},
    };
    constexpr uint8_t kMaskedCheckCondition = 0x01;  // CHECK CONDITION as the driver reports it
    for (const Row &row : rows) {
        pr_reply_t reply;
        // Called directly with result and host and driver fields of zero, so that the sense bytes
        // alone decide what is filled in. The size passed is the number of bytes written, not the
        // size of a buffer.
        vorl_classify_sg(0, 0, kMaskedCheckCondition, 0, 0, row.sense.data(), row.sense.size(),
                         reply);
        EXPECT_EQ(reply.sense_key, row.key) << row.name;
        EXPECT_EQ(reply.asc, row.asc) << row.name;
        EXPECT_EQ(reply.ascq, row.ascq) << row.name;
    }
}

// ---------------------------------------------------------------------------------------------
// UNIT ATTENTION: the command was not executed and is sent again

TEST_F(SgTest, PrInUnitAttentionOnceIsReissued) {
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    // Refuses the first matching command and lets the second one through, so the log has to hold
    // two requests and the caller sees the answer to the second alone.
    lun.unit_attention(1, match_prin());
    DebugLevel level(1);
    StdoutCapture out;
    int32_t rc = -1;
    const prin_response_read_resv_t resv = read_resv(&rc);
    // Taken before the checks, so that the lines are those of the transport and not text printed
    // by a failing expectation.
    const auto lines = out.lines();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(resv.key_count, 1u);
    EXPECT_EQ(resv.key, kKeyA);
    EXPECT_EQ(resv.scsi_status, 0);
    EXPECT_EQ(lun.requests(soft_scsi::kPersistentReserveIn).size(), 2u);
    // Compared as a prefix that ends after the attempt number; the rest of the line is left open.
    // The codes 29h and 00h come from the sense data of the refused attempt.
    const std::string reissue =
        "DEBUG: Unit attention [asc 29 ascq 00] on command 5e - reissuing it (attempt 2, ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &line) { return line.rfind(reissue, 0) == 0; }));
}

// Unlike an injected refusal, this attention is pending on the path of host A and is met by
// whichever command comes first. Without the repeat the caller would find no reservation and might
// take the disc for free.
TEST_F(SgTest, PendingUnitAttentionOfTheUnitDoesNotHideTheReservation) {
    // A reset of the unit leaves a unit attention for this host: the next READ RESERVATION must
    // still see this host's reservation.
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    lun.raise_unit_attention(host_a, 0x29, 0x00);
    const prin_response_read_resv_t resv = read_resv();
    EXPECT_EQ(resv.key, kKeyA);
    EXPECT_EQ(resv.type, soft_scsi::kTypeWERO);
}

// With an endless unit attention the repeats are limited by time, 50 ms here to keep the test
// short, so the number of requests is not fixed and just a lower bound is checked. The result is 0
// even so; the caller has to look at the outcome.
TEST_F(SgTest, PrInPersistentUnitAttentionIsReissuedUntilTheBudgetEnds) {
    lun.set_registration(host_a, kKeyA);
    lun.unit_attention(soft_scsi::kForever, match_prin());
    opts.settings.transient_budget_ms = 50;
    prin_response_t response;
    response.action = PR_IN_READ_KEYS;
    pr_reply_t reply;
    EXPECT_EQ(vorl_linux_reserve_in(opts.settings, dev, &response, &reply), 0);
    EXPECT_EQ(reply.outcome, pr_outcome_t::transient);
    EXPECT_EQ(reply.sense_key, soft_scsi::kUnitAttention);
    // Nothing of a refused command is decoded: no key list, not an empty one.
    EXPECT_EQ(response.prin_union.prin_response_read_keys.key_list, std::nullopt);
    EXPECT_GT(lun.requests(soft_scsi::kPersistentReserveIn).size(), 2u);
}

// The repeated command has to carry the same CDB and the same 24 bytes of parameters. Losing the
// keys between the attempts would turn a valid RESERVE into a conflict.
TEST_F(SgTest, PrOutUnitAttentionOnceIsReissued) {
    lun.set_registration(host_a, kKeyA);
    lun.unit_attention(1, match_prout());
    const Outcome o = prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status, 0);
    // Proves that the second attempt was carried out by the target and did not just return a good
    // status.
    EXPECT_EQ(lun.holder(), std::optional<int>(host_a));
    const auto sent = lun.requests(soft_scsi::kPersistentReserveOut);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data_out, sent[1].data_out);
    EXPECT_EQ(sent[0].cdb, sent[1].cdb);
}

// When the budget of 50 ms is used up, the last status has to reach the caller: 01h is the masked
// CHECK CONDITION. The unit stays unreserved because a command answered this way was not executed.
TEST_F(SgTest, PrOutPersistentUnitAttentionIsReissuedUntilTheBudgetEnds) {
    lun.set_registration(host_a, kKeyA);
    lun.unit_attention(soft_scsi::kForever, match_prout());
    opts.settings.transient_budget_ms = 50;
    const Outcome o = prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status, 0x01);
    EXPECT_FALSE(lun.reserved());
    EXPECT_GT(lun.requests(soft_scsi::kPersistentReserveOut).size(), 2u);
}

// The refusal is tied to the INQUIRY operation code. The data has to come from the second attempt,
// which is why the vendor text is checked as well as the status.
TEST_F(SgTest, GenericRequestUnitAttentionOnceIsReissued) {
    lun.unit_attention(1, {-1, soft_scsi::kInquiry, -1});
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96] = {};
    uint8_t status = 0xff;
    EXPECT_EQ(vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 8), "SOFTSCSI");
    EXPECT_EQ(lun.requests(soft_scsi::kInquiry).size(), 2u);
}

// The sense key is in byte 2 for 70h and 71h and in byte 1 for 72h and 73h. If one format were not
// understood, its command would be taken as refused at once and the log would hold one request
// instead of two.
TEST_F(SgTest, UnitAttentionIsRecognisedInEverySenseFormat) {
    for (uint8_t code : {uint8_t{0x70}, uint8_t{0x71}, uint8_t{0x72}, uint8_t{0x73}}) {
        SCOPED_TRACE(static_cast<int>(code));
        lun.clear_log();
        lun.unit_attention(1, match_prin(), 0x2a, 0x05, code);
        int32_t rc = -1;
        const prin_response_read_keys_t keys = read_keys(&rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(keys.scsi_status, 0);
        EXPECT_EQ(lun.log().size(), 2u);
    }
}

// Repeating is right just for answers that can change by themselves. In the last row of the table
// the sense data does say UNIT ATTENTION, but two written bytes end before the key in byte 2, so
// the transport cannot know it and must not guess from the buffer.
TEST_F(SgTest, OtherRefusalsAreTakenAtOnce) {
    struct Row {
        const char *name;
        sense_t sense;
        int sense_len;
        uint8_t masked;
    };
    const Row rows[] = {
        {"ILLEGAL REQUEST", {soft_scsi::kIllegalRequest, 0x24, 0x00, 0x70}, -1, 0x01},
        {"NOT READY, medium not present", {soft_scsi::kNotReady, 0x3a, 0x00, 0x72}, -1, 0x01},
        {"UNIT ATTENTION whose key byte was not written",
         {soft_scsi::kUnitAttention, 0x29, 0, 0x70},
         2,
         0x01},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lun.clear_log();
        lun.check_condition(row.sense, 1, match_prout(), row.sense_len);
        const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.status, row.masked);
        EXPECT_EQ(lun.log().size(), 1u);
    }
    // The target is given the full SAM status, while the transport reports it shifted right by
    // one: 18h becomes 0Ch. A conflict has no sense data and is final, hence a single request.
    for (uint8_t status : {soft_scsi::kReservationConflict}) {
        lun.clear_log();
        lun.reply_status(status, 1, match_prout());
        const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.status, status >> 1);
        EXPECT_EQ(lun.log().size(), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Failures and outcomes

TEST_F(SgTest, FailedPrInReturnsMinusOneWithErrnoAndAClearedResponse) {
    lun.set_registration(host_a, kKeyA);
    lun.fail_request(EIO);
    DebugLevel level(1);
    StdoutCapture out;
    prin_response_t r;
    r.action = PR_IN_READ_KEYS;
    // A leftover count that has to be gone after the failure, since the record is cleared before
    // the request is sent.
    r.prin_union.prin_response_read_keys.key_count = 3;
    const int32_t rc = vorl_linux_reserve_in(opts.settings, dev, &r);
    // Saved ahead of collecting the output, which may itself change errno.
    const int error = errno;
    const auto lines = out.lines();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(r.action, PR_IN_READ_KEYS);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.key_count, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
    EXPECT_TRUE(contains(lines, "DEBUG: Issuing ioctl to NONE multipath device"));
    // The return value -1 has no status text and is printed as the unsigned number FFFFFFFFh.
    EXPECT_TRUE(contains(lines, "DEBUG: None 0 return from ioctl(): -1 - Unknown 0xffffffff"));
}

// The first line is written before the request and the second just after a result of 0, so both
// together show that the call went through the SG_IO path and reached the decoding.
TEST_F(SgTest, SuccessfulPrInWritesTheCommonDebugLines) {
    DebugLevel level(1);
    StdoutCapture out;
    read_resv();
    const auto lines = out.lines();
    EXPECT_TRUE(contains(lines, "DEBUG: Issuing ioctl to NONE multipath device"));
    EXPECT_TRUE(contains(
        lines,
        "DEBUG: Back from PR IN call - status OK, processing result of [READ RESERVATIONS]"));
}

// The keys are printed from the decoded list in the order of the reply, in the colon form. The
// second key has bytes above 7Fh, which would show a sign or digit mistake in the conversion.
TEST_F(SgTest, ReadKeysDebugLinesShowTheCopiedKeys) {
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    DebugLevel level(1);
    StdoutCapture out;
    read_keys();
    const auto lines = out.lines();
    EXPECT_TRUE(contains(lines, "DEBUG: Allocating space for 2 keys"));
    EXPECT_TRUE(contains(
        lines, "DEBUG: NON MP Read Keys: adding key to list[0]=[11:22:33:44:55:66:77:88]"));
    EXPECT_TRUE(contains(
        lines, "DEBUG: NON MP Read Keys: adding key to list[1]=[99:aa:bb:cc:dd:ee:ff:01]"));
}

// The 55h left in `scsi_status` has to be overwritten although no status came back. The return
// value, not the status, tells this failure from a GOOD answer, so callers need to check it first.
TEST_F(SgTest, FailedPrOutReturnsMinusOneWithErrnoAndStatusZero) {
    lun.fail_request(EIO);
    prout_params_t p;
    p.action = PR_OUT_REGISTER;
    p.sa_key = kKeyA;
    p.scsi_status = 0x55;
    const int32_t rc = vorl_linux_reserve_out(opts.settings, dev, &p);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(p.scsi_status, 0);
    EXPECT_FALSE(lun.registration(host_a).has_value());
}

// The same contract as for PERSISTENT RESERVE: -1 with errno from the driver, and a status reset
// to 0 and not left at 55h.
TEST_F(SgTest, FailedGenericRequestReturnsMinusOneWithErrno) {
    lun.fail_request(EIO);
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96];
    uint8_t status = 0x55;
    EXPECT_EQ(vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV, &status), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(status, 0);
}

// Two faults are queued for the same command: the unit attention meets the first attempt and EIO
// the second. The status has to be 0, because the CHECK CONDITION of the first attempt is cleared
// before the repeat.
TEST_F(SgTest, FailureWhileReissuingIsReturned) {
    lun.unit_attention(1, match_prout());
    lun.fail_request(EIO, 1, match_prout());
    const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, EIO);
    EXPECT_EQ(o.status, 0);
}

// A successful request need not set errno, so without the reset at the start of the call the EBADF
// from before would be blamed on it.
TEST_F(SgTest, ErrnoDescribesThisRequestOnly) {
    errno = EBADF;
    const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, 0);
}

// A conflict is an answer and not a failure of the request, hence result 0. The log keeps the raw
// status 18h and the caller receives 18h >> 1 = 0Ch; code that compares the two forms has to shift
// one of them.
TEST_F(SgTest, ReserveAgainstAnotherHostsReservationIsAConflict) {
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    lun.set_registration(host_a, kKeyA);
    const Outcome o = prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status, 0x0c);
    EXPECT_EQ(lun.log().back().hdr_in.interface_id, 'S');
    EXPECT_EQ(lun.log().back().status, 0x18);
}

TEST_F(SgTest, DriverVersion) {
    lun.set_sg_version(30536);
    int32_t version = 0;
    DebugLevel level(1);
    {
        // The inner scope ends the first capture before the second one starts, so each check sees
        // the lines of its own query.
        StdoutCapture out;
        EXPECT_EQ(vorl_linux_sg_version(dev, &version), B_TRUE);
        EXPECT_EQ(version, 30536);
        EXPECT_TRUE(contains(out.lines(), "DEBUG: SG reports version 30536"));
    }
    // An empty value makes the version query fail. The 77 then has to become 0, so that a caller
    // who ignores the return value does not use an old version.
    lun.set_sg_version(std::nullopt);
    version = 77;
    StdoutCapture out;
    EXPECT_EQ(vorl_linux_sg_version(dev, &version), B_FALSE);
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(contains(out.lines(), "DEBUG: SG version check failed"));
    EXPECT_EQ(lun.log().back().request, static_cast<unsigned long>(SG_GET_VERSION_NUM));
}

// With a library name that cannot be loaded, the request has to fail and may not fall back to
// SG_IO, which would address a single path of the device behind the back of the multipath layer.
TEST_F(SgTest, MultipathDeviceWithoutItsLibraryIsNotIssued) {
    vorl_linux_mp_use_libraries("libvorl-test-absent-mpathpersist.so.0",
                                "libvorl-test-absent-udev.so.1");
    dev.is_linux_MP_device = B_TRUE;
    {
        DebugLevel level(1);
        StdoutCapture out;
        int32_t rc = 0;
        const prin_response_read_keys_t keys = read_keys(&rc);
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(keys.key_list.has_value());
        EXPECT_TRUE(
            contains(out.lines(), "DEBUG: None 0 return from ioctl(): -1 - Unknown 0xffffffff"));
    }
    {
        StdoutCapture out;
        prout_params_t p;
        p.action = PR_OUT_RESERVE;
        p.scsi_status = 0x42;
        EXPECT_EQ(vorl_linux_reserve_out(opts.settings, dev, &p), -1);
        // In contrast to a failed SG_IO request, which resets the status to 0, this path leaves
        // the caller's value alone.
        EXPECT_EQ(p.scsi_status, 0x42);
    }
    // Neither command reached the disc through SG_IO.
    EXPECT_TRUE(lun.log().empty());
    vorl_linux_mp_use_libraries(nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The reply dump

TEST_F(SgTest, DumpIsSilentBelowLevelTwo) {
    // Level 1 prints other debug lines, so the check filters by the prefix of the dump instead of
    // expecting no output at all.
    DebugLevel level(1);
    StdoutCapture out;
    prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_TRUE(lines_starting(out.lines(), "DEBUG: SG_IO[o]").empty());
}

// Fixes the wording and the order of the twelve lines for a request that was issued and refused.
// Both forms of the status appear, 18h and 0Ch, and the text belongs to the masked one.
TEST_F(SgTest, DumpOfAReservationConflict) {
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    lun.set_registration(host_a, kKeyA);
    DebugLevel level(2);
    StdoutCapture out;
    prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    // SAM status 18h, masked 0Ch; no sense, no residual; SG_INFO_CHECK set for a non-zero
    // status, indirect I/O.
    const std::vector<std::string> expected = {
        "DEBUG: SG_IO[o]: ioctl() status     [0] - status from ioctl() call",
        "DEBUG: SG_IO[o]: scsi status        [18] - scsi status",
        "DEBUG: SG_IO[o]: masked status      [0c] Reservation Conflict - shifted, masked scsi "
        "status",
        "DEBUG: SG_IO[o]: msg_status         [0] - messaging level data (optional)",
        "DEBUG: SG_IO[o]: sbp len written    [0] - byte count actually written to sbp",
        "DEBUG: SG_IO[o]: host status        [0] - errors from host adapter",
        "DEBUG: SG_IO[o]: driver status      [0] - errors from software driver",
        "DEBUG: SG_IO[o]: resid              [0] - dxfer_len actual_transferred",
        "DEBUG: SG_IO[o]: duration           [0] - time taken by cmd (unit: millisec)",
        "DEBUG: SG_IO[o]: info               [1] - auxiliary information",
        "DEBUG: SG_IO[o]: info->OK           [CHECK] - auxiliary information",
        "DEBUG: SG_IO[o]: info->Direct IO    [INDIRECT_IO] - auxiliary information",
    };
    EXPECT_EQ(lines_starting(out.lines(), "DEBUG: SG_IO[o]"), expected);
}

// The dump is written after a failed request as well. The reply fields are still zero, so the
// masked status reads Good; the -1 in the first line is what shows that the request did not get
// through.
TEST_F(SgTest, DumpOfARequestThatFailedAtOnce) {
    lun.fail_request(EIO);
    DebugLevel level(2);
    StdoutCapture out;
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96];
    uint8_t status = 0;
    vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV, &status);
    const std::vector<std::string> expected = {
        "DEBUG: SG_IO[o]: ioctl() status     [-1] - status from ioctl() call",
        "DEBUG: SG_IO[o]: scsi status        [00] - scsi status",
        "DEBUG: SG_IO[o]: masked status      [00] Good - shifted, masked scsi status",
        "DEBUG: SG_IO[o]: msg_status         [0] - messaging level data (optional)",
        "DEBUG: SG_IO[o]: sbp len written    [0] - byte count actually written to sbp",
        "DEBUG: SG_IO[o]: host status        [0] - errors from host adapter",
        "DEBUG: SG_IO[o]: driver status      [0] - errors from software driver",
        "DEBUG: SG_IO[o]: resid              [0] - dxfer_len actual_transferred",
        "DEBUG: SG_IO[o]: duration           [0] - time taken by cmd (unit: millisec)",
        "DEBUG: SG_IO[o]: info               [0] - auxiliary information",
        "DEBUG: SG_IO[o]: info->OK           [OK] - auxiliary information",
        "DEBUG: SG_IO[o]: info->Direct IO    [INDIRECT_IO] - auxiliary information",
    };
    EXPECT_EQ(lines_starting(out.lines(), "DEBUG: SG_IO[o]"), expected);
}

TEST_F(SgTest, DumpOfEveryReplyField) {
    // A hand-made header with a different value in each numeric field, so that two swapped
    // arguments would change the output.
    sg_io_hdr_t hdr{};
    hdr.status = 0x02;
    hdr.masked_status = 0x01;
    hdr.msg_status = 3;
    hdr.sb_len_wr = 18;
    hdr.host_status = 7;
    hdr.driver_status = 8;
    hdr.resid = 2040;
    hdr.duration = 12;
    DebugLevel level(2);
    struct Row {
        unsigned int info;
        const char *info_bit;
        const char *ok;
        const char *direct;
    };
    // Bit 0 of `info` gives OK or CHECK, bits 1 and 2 the kind of I/O. 5h is 101b: bit 0 is set
    // and (5h & 6h) >> 1 = 2, so CHECK and MIXED_IO. F9h has bits 1 and 2 clear, so its higher
    // bits must not matter.
    const Row rows[] = {
        {0x0, "0", "OK", "INDIRECT_IO"}, {0x1, "1", "CHECK", "INDIRECT_IO"},
        {0x2, "0", "OK", "DIRECT_IO"},   {0x5, "1", "CHECK", "MIXED_IO"},
        {0x6, "0", "OK", "MIXED_IO"},    {0xf9, "1", "CHECK", "INDIRECT_IO"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.info);
        hdr.info = row.info;
        StdoutCapture out;
        vorl_linux_sg_print_io_hdr_ret(&dev, 0, hdr);
        const std::vector<std::string> expected = {
            "DEBUG: SG_IO[o]: ioctl() status     [0] - status from ioctl() call",
            "DEBUG: SG_IO[o]: scsi status        [02] - scsi status",
            "DEBUG: SG_IO[o]: masked status      [01] Check Condition - shifted, masked scsi "
            "status",
            "DEBUG: SG_IO[o]: msg_status         [3] - messaging level data (optional)",
            "DEBUG: SG_IO[o]: sbp len written    [18] - byte count actually written to sbp",
            "DEBUG: SG_IO[o]: host status        [7] - errors from host adapter",
            "DEBUG: SG_IO[o]: driver status      [8] - errors from software driver",
            "DEBUG: SG_IO[o]: resid              [2040] - dxfer_len actual_transferred",
            "DEBUG: SG_IO[o]: duration           [12] - time taken by cmd (unit: millisec)",
            std::string("DEBUG: SG_IO[o]: info               [") + row.info_bit +
                "] - auxiliary information",
            std::string("DEBUG: SG_IO[o]: info->OK           [") + row.ok +
                "] - auxiliary information",
            std::string("DEBUG: SG_IO[o]: info->Direct IO    [") + row.direct +
                "] - auxiliary information",
        };
        // The whole captured output is compared, without a filter, so an additional line would
        // fail here too.
        EXPECT_EQ(out.lines(), expected);
    }
}

// The header is zeroed and no request is sent; just the flag of the device differs. The same
// masked status 0 that reads Good on a plain device has to be explained in the terms of the
// multipath library.
TEST_F(SgTest, DumpOnAMultipathDeviceUsesTheLibraryTexts) {
    dev.is_linux_MP_device = B_TRUE;
    sg_io_hdr_t hdr{};
    DebugLevel level(2);
    StdoutCapture out;
    vorl_linux_sg_print_io_hdr_ret(&dev, 0, hdr);
    EXPECT_TRUE(contains(out.lines(),
                         "DEBUG: SG_IO[o]: masked status      [00] MP: Success - shifted, masked "
                         "scsi status"));
}

// Even at level 2 a PERSISTENT RESERVE IN writes no header dump; its debug lines are those of
// level 1.
TEST_F(SgTest, PrInIsNotDumped) {
    DebugLevel level(2);
    StdoutCapture out;
    read_keys();
    EXPECT_TRUE(lines_starting(out.lines(), "DEBUG: SG_IO[o]").empty());
}

// ---------------------------------------------------------------------------------------------
// The software target's persistent-reservation rules (SPC-3/SPC-4), through the transport

TEST_F(SgTest, TargetRegistration) {
    // First registration: RESERVATION KEY zero.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kKeyA).status, 0x00);
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    // Already registered with another key, RESERVATION KEY not matching: conflict, unchanged.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kKeyB).status, 0x0c);
    // Neither a zero key nor a foreign one is accepted once a registration exists. Both attempts
    // are made because zero is the right value for a first registration and could be let through
    // by mistake.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kKeyC, kKeyB).status, 0x0c);
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    // Replacing with the registered key as RESERVATION KEY.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kKeyA, kKeyB).status, 0x00);
    // From here on host A is known by `kKeyB`, and the later steps build on it.
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyB));
    // Unregistered nexus with a non-zero RESERVATION KEY: conflict.
    EXPECT_EQ(prout_from(host_b, PR_OUT_REGISTER, kKeyB, kKeyC).status, 0x0c);
    EXPECT_FALSE(lun.registration(host_b).has_value());
    // The same key may be registered through another nexus; READ KEYS lists both.
    EXPECT_EQ(prout_from(host_b, PR_OUT_REGISTER, kZero, kKeyB).status, 0x00);
    EXPECT_EQ(*read_keys().key_list, (key_list_t{kKeyB, kKeyB}));
    // A zero service action key removes the registration.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kKeyB, kZero).status, 0x00);
    EXPECT_FALSE(lun.registration(host_a).has_value());
    EXPECT_EQ(lun.registration(host_b), std::optional<pgr3_key_t>(kKeyB));
}

// The steps share one unit and have to run in order: each row gives the state left by the rows
// before it. In row four the holder changes its key, and row five then releases with the new one,
// so the reservation has to survive the change.
TEST_F(SgTest, TargetGenerationCountsRegistrationChangesOnly) {
    // PRGENERATION grows with REGISTER and PREEMPT (AND ABORT), not with RESERVE or RELEASE.
    struct Step {
        int nexus;
        uint8_t action;
        pgr3_key_t key, sa_key;
        uint8_t type;
        uint8_t status;
        uint32_t generation;
    };
    const uint8_t we = soft_scsi::kTypeWE;
    const Step steps[] = {
        {0, PR_OUT_REGISTER, kZero, kKeyA, 0, 0x00, 1},
        {1, PR_OUT_REGISTER, kZero, kKeyB, 0, 0x00, 2},
        {0, PR_OUT_RESERVE, kKeyA, kZero, we, 0x00, 2},
        {0, PR_OUT_REGISTER, kKeyA, kKeyC, 0, 0x00, 3},
        {0, PR_OUT_RELEASE, kKeyC, kZero, we, 0x00, 3},
        {1, PR_OUT_REGISTER, kKeyA, kKeyC, 0, 0x0c, 3},  // refused: no change
        {0, PR_OUT_RESERVE, kKeyC, kZero, we, 0x00, 3},
        {1, PR_OUT_PREEMPT_AND_ABORT, kKeyB, kKeyC, we, 0x00, 4},
        {1, PR_OUT_REGISTER, kKeyB, kZero, 0, 0x00, 5},
    };
    for (const Step &s : steps) {
        // The numbers 0 and 1 in the table are the paths in the order in which `SetUp` adds them.
        // The command goes out from that path, and the generation is then read as host A.
        const Outcome o = prout_from(s.nexus, s.action, s.key, s.sa_key, s.type);
        EXPECT_EQ(o.status, s.status) << static_cast<int>(s.action);
        // Steps such as the pre-emption leave notices on the other path. They are dropped so that
        // the next command of the table is answered on its own merits.
        lun.clear_unit_attentions();
        EXPECT_EQ(read_keys().pr_generation, s.generation) << static_cast<int>(s.action);
    }
}

// Types 1, 3, 5 and 6 have one holder, so a second registrant is refused; 7 and 8 let each
// registrant hold the reservation, so the same request succeeds. Asking for another type is a
// conflict in both groups, even for the holder.
TEST_F(SgTest, TargetReserveConflictsOfEveryType) {
    struct Row {
        uint8_t type;
        bool all_registrants;
    };
    const Row rows[] = {{1, false}, {3, false}, {5, false}, {6, false}, {7, true}, {8, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        // Each type gets a unit of its own, because a reservation left by the row before would
        // make the first RESERVE a conflict.
        soft_scsi::soft_scsi_target unit;
        const int a = unit.add_path();
        const int b = unit.add_path();
        unit.set_registration(a, kKeyA);
        unit.set_registration(b, kKeyB);
        options_t o;
        disk_device_t d;
        o.current_device = &d;
        auto send = [&](int nexus, const pgr3_key_t &key, uint8_t type) {
            // A new descriptor on the wanted path replaces the one before it. The path, not the
            // key, says who is sending, which lets one host present the key of the other below.
            d.fd = unit.open(nexus);
            prout_params_t p;
            p.action = PR_OUT_RESERVE;
            p.key = key;
            p.type = type;
            vorl_linux_reserve_out(o.settings, d, &p);
            return p.scsi_status;
        };
        // Has to differ from the type under test: 3 stands in for type 1, and 1 for the others.
        const uint8_t other_type = row.type == 1 ? 3 : 1;
        EXPECT_EQ(send(a, kKeyA, row.type), 0x00);
        EXPECT_EQ(send(a, kKeyA, row.type), 0x00) << "the holder reserving again";
        EXPECT_EQ(send(a, kKeyA, other_type), 0x0c) << "the holder asking for another type";
        // Under an all-registrants type every registrant holds the reservation.
        EXPECT_EQ(send(b, kKeyB, row.type), row.all_registrants ? 0x00 : 0x0c);
        EXPECT_EQ(send(b, kKeyB, other_type), 0x0c);
        EXPECT_EQ(send(b, kKeyA, row.type), 0x0c) << "key not the nexus's registration";
        // After the refused requests the type and the first holder have to be unchanged, also in
        // the rows where host B was granted the reservation.
        EXPECT_EQ(unit.type(), row.type);
        EXPECT_EQ(unit.holder(), std::optional<int>(a));
    }
}

// The key sent is zero, which must not be taken as equal to a registration that does not exist.
// All three commands end as conflicts and leave the unit unreserved.
TEST_F(SgTest, TargetUnregisteredNexusCannotReserveOrRelease) {
    EXPECT_EQ(prout(PR_OUT_RESERVE, kZero, kZero, 5).status, 0x0c);
    EXPECT_EQ(prout(PR_OUT_RELEASE, kZero, kZero, 5).status, 0x0c);
    EXPECT_EQ(prout(PR_OUT_PREEMPT_AND_ABORT, kZero, kKeyB, 5).status, 0x0c);
    EXPECT_FALSE(lun.reserved());
}

// RELEASE can answer GOOD without doing anything, so the status alone proves little, and the
// reservation is checked after each command.
TEST_F(SgTest, TargetRelease) {
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    // A registrant that does not hold the reservation: GOOD, nothing happens.
    EXPECT_EQ(prout_from(host_b, PR_OUT_RELEASE, kKeyB, kZero, 5).status, 0x00);
    EXPECT_TRUE(lun.reserved());
    // The holder with another type or scope: CHECK CONDITION, ILLEGAL REQUEST, invalid release of
    // persistent reservation (26h/04h).
    for (const auto &[type, scope] :
         {std::pair<uint8_t, uint8_t>{3, 0}, std::pair<uint8_t, uint8_t>{5, 1}}) {
        const Outcome o = prout(PR_OUT_RELEASE, kKeyA, kZero, type, scope);
        EXPECT_EQ(o.status, 0x01);
        const soft_scsi::request_t &req = lun.log().back();
        // Stops the test before the optional is read when the target sent no sense data.
        ASSERT_TRUE(req.sense.has_value());
        EXPECT_EQ(req.sense->key, 0x5);
        EXPECT_EQ(req.sense->asc, 0x26);
        EXPECT_EQ(req.sense->ascq, 0x04);
        EXPECT_TRUE(lun.reserved());
    }
    // The holder with matching type and scope releases; the other registrant is told.
    EXPECT_EQ(prout(PR_OUT_RELEASE, kKeyA, kZero, 5).status, 0x00);
    EXPECT_FALSE(lun.reserved());
    // A release gives up the reservation but not the registration, so the host can reserve again
    // without registering first.
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    // Just one notice may be pending on host B: the refused releases above must not have left any.
    ASSERT_EQ(lun.pending_unit_attentions(host_b).size(), 1u);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].asc, 0x2a);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].ascq, 0x04);
    // Without a reservation RELEASE is GOOD and does nothing.
    EXPECT_EQ(prout(PR_OUT_RELEASE, kKeyA, kZero, 5).status, 0x00);
}

// One command removes the registration of the other host and moves the reservation to the sender,
// with the type given in the command and not the old one. The generation is compared with the
// value before the command because it depends on the setup.
TEST_F(SgTest, TargetPreemptAndAbortTakesTheReservation) {
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    lun.set_registration(host_a, kKeyA);
    const uint32_t generation = lun.generation();
    const Outcome o = prout(PR_OUT_PREEMPT_AND_ABORT, kKeyA, kKeyB, soft_scsi::kTypeEA);
    EXPECT_EQ(o.status, 0x00);
    EXPECT_EQ(lun.holder(), std::optional<int>(host_a));
    EXPECT_EQ(lun.type(), soft_scsi::kTypeEA);
    EXPECT_FALSE(lun.registration(host_b).has_value());
    EXPECT_EQ(lun.generation(), generation + 1);
    // The pre-empted nexus learns of it through REGISTRATIONS PREEMPTED (2Ah/05h).
    ASSERT_EQ(lun.pending_unit_attentions(host_b).size(), 1u);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].key, soft_scsi::kUnitAttention);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].asc, 0x2a);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].ascq, 0x05);
    EXPECT_TRUE(lun.pending_unit_attentions(host_a).empty());
    // Its next command meets the unit attention; the transport sends it again and reads the
    // new holder.
    use(host_b);
    // Leaves just the requests of host B in the log, so that entry 0 is the refused attempt and
    // entry 1 the repeated one.
    lun.clear_log();
    const prin_response_read_resv_t resv = read_resv();
    EXPECT_EQ(resv.key, kKeyA);
    EXPECT_EQ(resv.type, soft_scsi::kTypeEA);
    ASSERT_EQ(lun.log().size(), 2u);
    EXPECT_EQ(lun.log()[0].status, soft_scsi::kCheckCondition);
    EXPECT_FALSE(lun.log()[0].executed);
    EXPECT_TRUE(lun.log()[1].executed);
}

// A key that nobody registered cannot be pre-empted, and the refusal has to leave the holder as it
// was, although host A is a valid registrant.
TEST_F(SgTest, TargetPreemptOfAnUnknownKeyIsAConflict) {
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    EXPECT_EQ(prout(PR_OUT_PREEMPT_AND_ABORT, kKeyA, kKeyC, 5).status, 0x0c);
    EXPECT_EQ(lun.holder(), std::optional<int>(host_b));
}

// Under this type no single key holds the unit, so the reply has a descriptor whose key is zero.
// The key is present with the value zero, which differs from the missing key of an unreserved
// unit; callers must not treat the two alike.
TEST_F(SgTest, TargetAllRegistrantsReservationReportsKeyZero) {
    lun.set_registration(host_a, kKeyA);
    ASSERT_EQ(prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWEAR).status, 0);
    const prin_response_read_resv_t resv = read_resv();
    EXPECT_EQ(resv.key_count, 1u);
    EXPECT_EQ(resv.key, kZero);
    EXPECT_EQ(resv.type, soft_scsi::kTypeWEAR);
}

TEST_F(SgTest, TargetInquiryIdentification) {
    // The length 7 is given because the text contains a zero byte, at which a plain C string would
    // end. The transport has to return it unchanged, as the expected 16 bytes below show, and the
    // revision is cut to its four characters.
    lun.set_inquiry("VEND", std::string("PROD\0XY", 7), "12345");
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96] = {};
    uint8_t status = 0;
    ASSERT_EQ(vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV, &status), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 8), "VEND    ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 16, 16),
              std::string("PROD\0XY         ", 16));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 32, 4), "1234");
    // INQUIRY does not report a pending unit attention.
    lun.raise_unit_attention(host_a, 0x29, 0);
    lun.clear_log();
    vorl_linux_sg_ioctl(dev, vorl_reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV, &status);
    EXPECT_EQ(lun.log().size(), 1u);
    EXPECT_EQ(lun.pending_unit_attentions(host_a).size(), 1u);
}

TEST_F(SgTest, TargetRefusesRequestsOnUnknownDescriptors) {
    // A descriptor no installed target knows behaves as a plain file does under SG_IO.
    dev.fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, ENOTTY);
    EXPECT_TRUE(lun.log().empty());
}

}  // namespace
