/*
 * Checks the reservation tables through their lookup functions, in both directions: from a name to
 * a row and its codes, and from a code back to its description. Some cases compare with literal
 * texts, others with the constants of the multipath library, so a wrong number in a table cannot
 * be confirmed by the table itself. The type name and code lookups go through a settings_t whose
 * row index the tests set from reservation_type_row. Listing output is read back through a
 * StdoutCapture that is created before the listing is printed.
 */
#include "vocabulary/reservation_codes.h"

#include <gtest/gtest.h>
#include <mpath_persist.h>

#include <iterator>
#include <string>

#include "stdout_capture.h"

namespace vorl {

namespace {

TEST(ReservationType, RowIndexIgnoresCase) {
    EXPECT_EQ(reservation_type_row("wero"), 2);
    EXPECT_EQ(reservation_type_row("WeRo"), 2);
    EXPECT_EQ(reservation_type_row("WERO"), 2);
    EXPECT_EQ(reservation_type_row("we"), 0);
    // Row 5 is the last one before the terminator, so this also shows that the search reaches the
    // end of the table.
    EXPECT_EQ(reservation_type_row("eaar"), 5);
    // Shares its first three letters with WERO and WERX must still fail: the whole name has to
    // match.
    EXPECT_EQ(reservation_type_row("WERX"), -1);
    EXPECT_EQ(reservation_type_row(""), -1);
}

TEST(ReservationType, ConfiguredCodesBySchemeAndName) {
    // Default settings select row 2, WERO, whose codes are 5 in SCSI and 3 in NVMe.
    settings_t settings;
    EXPECT_EQ(reservation_type_code(settings, scheme_SCSI), 5);
    EXPECT_EQ(reservation_type_code(settings, scheme_NVMe), 3);
    // The enum has a fixed underlying type, so the cast is well defined and gives a value that no
    // case of the switch handles.
    EXPECT_EQ(reservation_type_code(settings, static_cast<reservation_type_scheme_t>(2)), 99);
    EXPECT_STREQ(reservation_type_name(settings), "WERO");
    settings.PR_code_type_index = reservation_type_row("EA");
    EXPECT_EQ(reservation_type_code(settings, scheme_SCSI), 3);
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
    // The table covers the gaps in the SCSI codes (2 and 4), the terminator's 99, a code past the
    // last NVMe one, and code 3, which means a different type in each scheme. The last case has a
    // valid SCSI and NVMe code, so only the scheme can make it unknown.
    for (const auto &c : cases) {
        EXPECT_STREQ(reservation_type_description(c.code, c.scheme), c.text)
            << c.code << " in scheme " << c.scheme;
    }
}

TEST(ScopeAndServiceActions, NamesAndUnknowns) {
    EXPECT_STREQ(reservation_scope_description(0), "Full logic unit");
    EXPECT_STREQ(reservation_scope_description(2), "Specified element");
    // 99 is the code in the terminator row, which must not count as a scope; 153 below plays the
    // same part for the service actions.
    EXPECT_STREQ(reservation_scope_description(99), "Unknown scope");
    EXPECT_STREQ(pr_in_service_action_name(1), "READ RESERVATIONS");
    EXPECT_STREQ(pr_in_service_action_name(4), "*** UNKNOWN PR IN CODE***");
    EXPECT_STREQ(pr_out_service_action_name(5), "PREEMPT AND ABORT");
    EXPECT_STREQ(pr_out_service_action_name(153), "*** UNKNOWN PR OUT CODE***");
}

TEST(ReservationType, ListingHasSixLinesWeFirstEaarLast) {
    StdoutCapture capture;
    show_reservation_type_list();
    const auto lines = capture.lines();
    // Fatal on purpose: front() and back() need a list that is not empty.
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
    show_reservation_type_list();
    const auto listing = capture.lines();
    // The listing is indexed in step with `types` below, so a differing length must end the test
    // here.
    ASSERT_EQ(listing.size(), std::size(types));
    settings_t settings;
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i].name);
        // Each pass puts the row found by name into the settings, and the name and code lookups
        // that follow read it from there.
        settings.PR_code_type_index = reservation_type_row(types[i].name);
        // A name that is not found gives -1, which must not be used as an index into the table.
        ASSERT_GE(settings.PR_code_type_index, 0);
        EXPECT_STREQ(reservation_type_name(settings), types[i].name);
        EXPECT_EQ(reservation_type_code(settings, scheme_SCSI), types[i].scsi);
        EXPECT_EQ(reservation_type_code(settings, scheme_NVMe), types[i].nvme);
        // Both codes translate back to the one description, which ends in the short name and is
        // the one the listing shows beside it.
        const std::string description = reservation_type_description(types[i].scsi, scheme_SCSI);
        // The left side is a C string and the right a std::string, so the contents are compared,
        // not the pointers.
        EXPECT_EQ(reservation_type_description(types[i].nvme, scheme_NVMe), description);
        EXPECT_TRUE(description.ends_with(std::string(" [") + types[i].name + "]")) << description;
        // Row i of the listing has to be type i, so this also fixes the order in which the types
        // are printed.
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
    // The expected codes come from the library's header, so a row with a wrong code fails even if
    // its text is right.
    for (const auto &action : in) {
        EXPECT_STREQ(pr_in_service_action_name(action.code), action.name);
    }
    for (const auto &action : out) {
        EXPECT_STREQ(pr_out_service_action_name(action.code), action.name);
    }
}

}  // namespace

}  // namespace vorl
