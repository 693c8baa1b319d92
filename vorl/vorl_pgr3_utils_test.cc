/*
 * Checks the conversion of reservation keys to and from text, and the choice of status text by
 * device kind. The key tests call the functions directly, while the status tests go through a
 * fixture that ties a device to an options record and flips its multipath flag before each lookup.
 * No device is opened: the functions under test work only on their arguments and on fixed tables.
 */
#include "vorl_pgr3_utils.h"

#include <gtest/gtest.h>

namespace {

// The bytes 0x0a, 0x01 and 0x00 would show a dropped leading zero, and 0xff and 0x80 a byte
// treated as signed.
TEST(KeyText, ColonAndPlainForms) {
    const pgr3_key_t zero{};
    EXPECT_EQ(vorl_pgr3_key_to_hex_str(zero, B_TRUE), "00:00:00:00:00:00:00:00");
    EXPECT_EQ(vorl_pgr3_key_to_hex_str(zero, B_FALSE), "0000000000000000");
    const pgr3_key_t key{0x0a, 0xff, 0x10, 0x01, 0xab, 0x00, 0x7f, 0x80};
    EXPECT_EQ(vorl_pgr3_key_to_hex_str(key, B_TRUE), "0a:ff:10:01:ab:00:7f:80");
    EXPECT_EQ(vorl_pgr3_key_to_hex_str(key, B_FALSE), "0aff1001ab007f80");
}

TEST(KeyText, ReadsTheThreeWrittenForms) {
    const pgr3_key_t want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const char *const good[] = {"0123456789abcdef",        "0123456789ABCDEF",
                                "0x0123456789abcdef",      "0X0123456789abcdef",
                                "01:23:45:67:89:ab:cd:ef", "01:23:45:67:89:AB:CD:EF"};
    for (const char *text : good) {
        SCOPED_TRACE(text);
        pgr3_key_t key{};
        EXPECT_EQ(vorl_pgr3_key_from_text(text, &key), B_TRUE);
        EXPECT_EQ(key, want);
    }
}

// The rows fail at different steps: wrong lengths, a bad digit, a wrong separator or a zero key.
// "00x123456789abcdef" has the 18 characters of the prefixed form but no x in second place.
// "0123:45:67:89:ab:cd:ef:" has the 23 of the colon form, but a digit where the first colon
// belongs.
TEST(KeyText, RefusesAnythingElseAndLeavesTheKeyAlone) {
    const char *const bad[] = {"",
                               "0123456789abcde",
                               "0123456789abcdef0",
                               "0123456789abcdeg",
                               "0x0123456789abcde",
                               "x0123456789abcdef",
                               "00x123456789abcdef",
                               "01-23-45-67-89-ab-cd-ef",
                               "01:23:45:67:89:ab:cd:e:",
                               "0123:45:67:89:ab:cd:ef:",
                               " 123456789abcdef",
                               "0000000000000000",
                               "00:00:00:00:00:00:00:00"};
    // A nonzero pattern, so that a key cleared or partly written by a refused parse would differ
    // from it.
    const pgr3_key_t untouched{9, 9, 9, 9, 9, 9, 9, 9};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        pgr3_key_t key = untouched;
        EXPECT_EQ(vorl_pgr3_key_from_text(text, &key), B_FALSE);
        EXPECT_EQ(key, untouched);
    }
    pgr3_key_t key = untouched;
    EXPECT_EQ(vorl_pgr3_key_from_text(nullptr, &key), B_FALSE);
}

class StatusText : public ::testing::Test {
  protected:
    // The lookup reads the device through options, so the pointer must be set before each test
    // body runs.
    void SetUp() override { options.current_device = &device; }
    const char *text(bool multipath, int32_t status) {
        device.is_linux_MP_device = multipath ? B_TRUE : B_FALSE;
        return vorl_pgr3_OS_agnostic_scsi_status(&options, status);
    }
    options_t options;
    disk_device_t device;
};

// 0x18 is the unshifted wire value of a reservation conflict; as a masked status it has no row and
// is formatted as unknown.
TEST_F(StatusText, NonMultipathTable) {
    const struct {
        int32_t status;
        const char *text;
    } cases[] = {{0x00, "Good"},
                 {0x01, "Check Condition"},
                 {0x02, "Condition Good"},
                 {0x04, "Busy"},
                 {0x08, "Intermediate Good"},
                 {0x0a, "Intermediate C Good"},
                 {0x0c, "Reservation Conflict"},
                 {0x11, "Command Terminated"},
                 {0x14, "Queue Full"},
                 {0x18, "Unknown 0x18"},
                 {-1, "Unknown 0xffffffff"},
                 {0, "Good"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(text(false, c.status), c.text) << c.status;
    }
}

// 14 is the gap inside the table and 16 the first code past its end; both must give the unknown
// text, while 15 between them has a row.
TEST_F(StatusText, MultipathTable) {
    const struct {
        int32_t status;
        const char *text;
    } cases[] = {{0, "MP: Success"},
                 {1, "MP: Syntax Error"},
                 {6, "MP: Sense - Unit Attention"},
                 {11, "MP: Reservation Conflict"},
                 {12, "MP: File Error"},
                 {13, "MP: DMMP Error"},
                 {14, "Unknown 0xe"},
                 {15, "MP: Other"},
                 {16, "Unknown 0x10"},
                 {-1, "Unknown 0xffffffff"}};
    for (const auto &c : cases) {
        EXPECT_STREQ(text(true, c.status), c.text) << c.status;
    }
}

TEST_F(StatusText, SameValueDiffersByDeviceKind) {
    EXPECT_STREQ(text(true, 12), "MP: File Error");
    EXPECT_STREQ(text(false, 12), "Reservation Conflict");
}

// The returned pointer leads into a reused buffer, so first reads differently once 0x19 is
// formatted. Callers that need the text for longer must copy it.
TEST_F(StatusText, UnknownTextStaysValidUntilTheSameTableFormatsAgain) {
    const char *first = text(false, 0x18);
    text(true, 14);  // the other table has its own buffer
    EXPECT_STREQ(first, "Unknown 0x18");
    text(false, 0x19);
    EXPECT_STREQ(first, "Unknown 0x19");
}

}  // namespace
