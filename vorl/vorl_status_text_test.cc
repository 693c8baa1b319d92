/*
 * Checks which text a status number gets for a plain disc and for a multipath one. Each lookup
 * sets the multipath flag on the fixture's device and passes that device along, so the flag alone
 * decides the table. The last test covers how long a formatted text for an unknown number stays
 * valid.
 */
#include "vorl_status_text.h"

#include <gtest/gtest.h>

namespace {

class StatusText : public ::testing::Test {
  protected:
    // The flag is set anew on each call, so lookups of both kinds can be mixed in one test.
    const char *text(bool multipath, int32_t status) {
        device.is_linux_MP_device = multipath ? B_TRUE : B_FALSE;
        return vorl_pgr3_OS_agnostic_scsi_status(&device, status);
    }
    disk_device_t device;
};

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

// Codes 14 and 16 lie on either side of a known one, so a gap in the table and its end are both
// covered.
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

// first is kept as a pointer, not a copy: its text survives a lookup in the other table but
// changes to "Unknown 0x19" with the next unknown plain status.
TEST_F(StatusText, UnknownTextStaysValidUntilTheSameTableFormatsAgain) {
    const char *first = text(false, 0x18);
    text(true, 14);  // the other table has its own buffer
    EXPECT_STREQ(first, "Unknown 0x18");
    text(false, 0x19);
    EXPECT_STREQ(first, "Unknown 0x19");
}

}  // namespace
