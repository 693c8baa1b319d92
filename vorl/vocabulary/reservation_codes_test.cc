#include "vocabulary/reservation_codes.h"

#include <gtest/gtest.h>
#include <mpath_persist.h>

#include <iterator>
#include <string>

#include "cli/utils.h"
#include "stdout_capture.h"

namespace vorl {

namespace {

TEST(ReservationType, RowIndexIgnoresCase) {
    EXPECT_EQ(pgr3_set_reservation_type_row_index("wero"), 2);
    EXPECT_EQ(pgr3_set_reservation_type_row_index("WeRo"), 2);
    EXPECT_EQ(pgr3_set_reservation_type_row_index("WERO"), 2);
    EXPECT_EQ(pgr3_set_reservation_type_row_index("we"), 0);
    EXPECT_EQ(pgr3_set_reservation_type_row_index("eaar"), 5);
    EXPECT_EQ(pgr3_set_reservation_type_row_index("WERX"), -1);
    EXPECT_EQ(pgr3_set_reservation_type_row_index(""), -1);
}

TEST(ReservationType, ConfiguredCodesBySchemeAndName) {
    options_t options;
    EXPECT_EQ(pgr3_get_reservation_type(options.settings, scheme_SCSI), 5);
    EXPECT_EQ(pgr3_get_reservation_type(options.settings, scheme_NVMe), 3);
    EXPECT_EQ(
        pgr3_get_reservation_type(options.settings, static_cast<reservation_type_scheme_t>(2)), 99);
    EXPECT_STREQ(pgr3_get_reservation_row_name(options.settings), "WERO");
    options.settings.PR_code_type_index = pgr3_set_reservation_type_row_index("EA");
    EXPECT_EQ(pgr3_get_reservation_type(options.settings, scheme_SCSI), 3);
}

TEST(ReservationType, Translation) {
    const struct {
        int32_t code;
        reservation_type_scheme_t scheme;
        const char *text;
    } cases[] = {
        {0, scheme_SCSI, "Obsolete [code 0]"},
        {0, scheme_NVMe, "Obsolete [code 0]"},
        {2, scheme_SCSI, "Unknown type"},
        {4, scheme_SCSI, "Unknown type"},
        {99, scheme_SCSI, "Unknown type"},
        {7, scheme_NVMe, "Unknown type"},
        {3, scheme_SCSI, "Exclusive Access [EA]"},
        {3, scheme_NVMe, "Write Exclusive - Registrants Only [WERO]"},
        {5, scheme_SCSI, "Write Exclusive - Registrants Only [WERO]"},
        {8, scheme_SCSI, "Exclusive Access - All Registrants [EAAR]"},
        {1, static_cast<reservation_type_scheme_t>(7), "Unknown type"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(pgr3_translate_reservation_type(c.code, c.scheme), c.text)
            << c.code << " in scheme " << c.scheme;
    }
}

TEST(ScopeAndServiceActions, NamesAndUnknowns) {
    EXPECT_STREQ(pgr3_translate_reservation_scope(0), "Full logic unit");
    EXPECT_STREQ(pgr3_translate_reservation_scope(2), "Specified element");
    EXPECT_STREQ(pgr3_translate_reservation_scope(99), "Unknown scope");
    EXPECT_STREQ(pgr3_stringify_PR_IN_service_action_code(1), "READ RESERVATIONS");
    EXPECT_STREQ(pgr3_stringify_PR_IN_service_action_code(4), "*** UNKNOWN PR IN CODE***");
    EXPECT_STREQ(pgr3_stringify_PR_OUT_service_action_code(5), "PREEMPT AND ABORT");
    EXPECT_STREQ(pgr3_stringify_PR_OUT_service_action_code(153), "*** UNKNOWN PR OUT CODE***");
}

TEST(ReservationType, ListingHasSixLinesWeFirstEaarLast) {
    StdoutCapture capture;
    pgr3_show_available_reservation_types();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines.front(), "           WE - Write Exclusive [WE]");
    EXPECT_EQ(lines.back(), "           EAAR - Exclusive Access - All Registrants [EAAR]");
}

TEST(ReservationType, EveryRowIsFoundByItsNameAndCodes) {
    // SPC type codes as the multipath library names them; NVMe numbers its types 1 to 6 in the
    // same order.
    const struct {
        const char *name;
        int32_t scsi;
        int32_t nvme;
    } types[] = {
        {"WE", MPATH_PRTPE_WE, 1},      {"EA", MPATH_PRTPE_EA, 2},
        {"WERO", MPATH_PRTPE_WE_RO, 3}, {"EARO", MPATH_PRTPE_EA_RO, 4},
        {"WEAR", MPATH_PRTPE_WE_AR, 5}, {"EAAR", MPATH_PRTPE_EA_AR, 6},
    };
    StdoutCapture capture;
    pgr3_show_available_reservation_types();
    const auto listing = capture.lines();
    ASSERT_EQ(listing.size(), std::size(types));
    options_t options;
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i].name);
        options.settings.PR_code_type_index = pgr3_set_reservation_type_row_index(types[i].name);
        ASSERT_GE(options.settings.PR_code_type_index, 0);
        EXPECT_STREQ(pgr3_get_reservation_row_name(options.settings), types[i].name);
        EXPECT_EQ(pgr3_get_reservation_type(options.settings, scheme_SCSI), types[i].scsi);
        EXPECT_EQ(pgr3_get_reservation_type(options.settings, scheme_NVMe), types[i].nvme);
        // Both codes translate back to the one description, which ends in the short name and is
        // the one the listing shows beside it.
        const std::string description = pgr3_translate_reservation_type(types[i].scsi, scheme_SCSI);
        EXPECT_EQ(pgr3_translate_reservation_type(types[i].nvme, scheme_NVMe), description);
        EXPECT_TRUE(description.ends_with(std::string(" [") + types[i].name + "]")) << description;
        EXPECT_EQ(listing[i], std::string("           ") + types[i].name + " - " + description);
    }
}

TEST(ScopeAndServiceActions, EveryServiceActionOfTheStandardIsNamed) {
    // Service action codes as the multipath library names them.
    const struct {
        uint8_t code;
        const char *name;
    } in[] = {{MPATH_PRIN_RKEY_SA, "READ KEYS"},
              {MPATH_PRIN_RRES_SA, "READ RESERVATIONS"},
              {MPATH_PRIN_RCAP_SA, "REPORT CAPABILITIES"},
              {MPATH_PRIN_RFSTAT_SA, "READ FULL STATUS"}},
      out[] = {{MPATH_PROUT_REG_SA, "REGISTER"},
               {MPATH_PROUT_RES_SA, "RESERVE"},
               {MPATH_PROUT_REL_SA, "RELEASE"},
               {MPATH_PROUT_CLEAR_SA, "CLEAR"},
               {MPATH_PROUT_PREE_SA, "PREEMPT"},
               {MPATH_PROUT_PREE_AB_SA, "PREEMPT AND ABORT"},
               {MPATH_PROUT_REG_IGN_SA, "REGISTER AND IGNORE EXISTING KEY"},
               {MPATH_PROUT_REG_MOV_SA, "REGISTER AND MOVE"}};
    for (const auto &action : in) {
        EXPECT_STREQ(pgr3_stringify_PR_IN_service_action_code(action.code), action.name);
    }
    for (const auto &action : out) {
        EXPECT_STREQ(pgr3_stringify_PR_OUT_service_action_code(action.code), action.name);
    }
}

}  // namespace

}  // namespace vorl
