/*
 * Checks the texts for SCSI statuses and multipath results against the names in the system headers
 * instead of a second copy of the texts. STATUS_NAME pairs each constant's value with its
 * spelling; name_words and text_words then break the spelling and the shown text into upper-case
 * words that can be compared. The fixture's text() sets the device kind first, because the same
 * number means different things for the two kinds. Values without a name are compared with
 * unknown_text, which builds the hexadecimal form without printf.
 */
#include "vocabulary/status_text.h"

#include <gtest/gtest.h>
#include <mpath_persist.h>
#include <scsi/scsi.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "transport/device_transport.h"

namespace vorl {

namespace {

// Asks for texts through device_status_text, so the choice between the two tables is tested along
// with the tables.
class StatusText : public ::testing::Test {
  protected:
    const char *text(bool multipath, int32_t status) {
        device.multipath = multipath ? true : false;
        return device_status_text(&device, status);
    }
    disk_device_t device;
};

/// "Unknown 0x" and the value's 32-bit two's complement in lower-case hexadecimal.
std::string unknown_text(int32_t value) {
    // Eight digits hold any 32-bit value in hexadecimal. to_chars writes no terminator, so the
    // string is built from the range up to `end`.
    char digits[8];
    const auto [end, error] =
        std::to_chars(std::begin(digits), std::end(digits), static_cast<uint32_t>(value), 16);
    EXPECT_EQ(error, std::errc());
    return "Unknown 0x" + std::string(digits, end);
}

/// The words of `name` after `prefix` (and after `optional_prefix` when it follows), split at
/// '_'; `name` is an identifier of a system header.
std::vector<std::string> name_words(std::string name, const std::string &prefix,
                                    const std::string &optional_prefix = "") {
    // Only the length of `prefix` is used, so the caller must pass one that `name` really starts
    // with.
    name.erase(0, prefix.size());
    // Removed only at the front: MPATH_PR_SENSE_NOT_READY gives NOT and READY, while
    // MPATH_PR_NO_SENSE keeps both NO and SENSE.
    if (!optional_prefix.empty() && name.rfind(optional_prefix, 0) == 0) {
        name.erase(0, optional_prefix.size());
    }
    std::vector<std::string> words;
    std::istringstream in(name);
    for (std::string word; std::getline(in, word, '_');) {
        words.push_back(word);
    }
    return words;
}

/// The words of `text`, upper-cased.
std::vector<std::string> text_words(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        for (char &c : word) {
            // toupper needs a value in the range of unsigned char, hence the inner cast.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        words.push_back(word);
    }
    return words;
}

struct status_name_t {
    int32_t value;
    const char *name;
};
// The operand of # is not macro-expanded, so the string keeps the constant's identifier while the
// other use yields its value.
#define STATUS_NAME(name) \
    status_name_t {       \
        name, #name       \
    }

// The masked status values Linux defines in <scsi/scsi.h>: the SAM status byte shifted right by
// one bit, as SG_IO reports it in masked_status.
constexpr uint8_t kSamStatus[] = {0x00, 0x02, 0x04, 0x08, 0x10, 0x14, 0x18, 0x22, 0x28};
// Kept in the same order as kSamStatus, since the test compares the two by index.
const status_name_t kLinuxMaskedStatus[] = {
    STATUS_NAME(GOOD),
    STATUS_NAME(CHECK_CONDITION),
    STATUS_NAME(CONDITION_GOOD),
    STATUS_NAME(BUSY),
    STATUS_NAME(INTERMEDIATE_GOOD),
    STATUS_NAME(INTERMEDIATE_C_GOOD),
    STATUS_NAME(RESERVATION_CONFLICT),
    STATUS_NAME(COMMAND_TERMINATED),
    STATUS_NAME(QUEUE_FULL),
};

// The result codes of the multipath persistent-reservation library (<mpath_persist.h>).
const status_name_t kLibraryResults[] = {
    STATUS_NAME(MPATH_PR_SUCCESS),
    STATUS_NAME(MPATH_PR_SYNTAX_ERROR),
    STATUS_NAME(MPATH_PR_SENSE_NOT_READY),
    STATUS_NAME(MPATH_PR_SENSE_MEDIUM_ERROR),
    STATUS_NAME(MPATH_PR_SENSE_HARDWARE_ERROR),
    STATUS_NAME(MPATH_PR_ILLEGAL_REQ),
    STATUS_NAME(MPATH_PR_SENSE_UNIT_ATTENTION),
    STATUS_NAME(MPATH_PR_SENSE_INVALID_OP),
    STATUS_NAME(MPATH_PR_SENSE_ABORTED_COMMAND),
    STATUS_NAME(MPATH_PR_NO_SENSE),
    STATUS_NAME(MPATH_PR_SENSE_MALFORMED),
    STATUS_NAME(MPATH_PR_RESERV_CONFLICT),
    STATUS_NAME(MPATH_PR_FILE_ERROR),
    STATUS_NAME(MPATH_PR_DMMP_ERROR),
    STATUS_NAME(MPATH_PR_OTHER),
};
#undef STATUS_NAME

TEST_F(StatusText, EachLinuxMaskedStatusIsNamedAsItsHeaderNamesIt) {
    // Both arrays are walked with one index, so unequal lengths must stop the test before the
    // loop.
    ASSERT_EQ(std::size(kSamStatus), std::size(kLinuxMaskedStatus));
    for (size_t i = 0; i < std::size(kSamStatus); ++i) {
        const status_name_t &status = kLinuxMaskedStatus[i];
        SCOPED_TRACE(status.name);
        // The shift links the two lists: 0x18 >> 1 is 0x0c, the masked value of
        // RESERVATION_CONFLICT.
        EXPECT_EQ(status.value, kSamStatus[i] >> 1);
        // GOOD is "Good", INTERMEDIATE_C_GOOD is "Intermediate C Good".
        const std::string shown = text(false, status.value);
        EXPECT_EQ(text_words(shown), name_words(status.name, ""));
        std::istringstream in(shown);
        for (std::string word; in >> word;) {
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(word[0]))) << shown;
            // Starts after the first letter; for the one-letter word C the range is empty and the
            // check holds.
            EXPECT_TRUE(std::none_of(word.begin() + 1, word.end(), [](char c) {
                return std::isupper(static_cast<unsigned char>(c));
            })) << shown;
        }
    }
}

TEST_F(StatusText, EveryOtherValueIsUnknownInHexadecimal) {
    // 18h is RESERVATION CONFLICT before the shift: not a masked status.
    EXPECT_STREQ(text(false, 0x18), "Unknown 0x18");
    // The value is printed as unsigned, so -1 shows as eight f digits.
    EXPECT_STREQ(text(false, -1), "Unknown 0xffffffff");
    // Goes from below zero to past one byte, so the gaps between the named values are covered as
    // well as both ends.
    for (int32_t value = -2; value <= 0x100; ++value) {
        const bool named = std::any_of(std::begin(kLinuxMaskedStatus), std::end(kLinuxMaskedStatus),
                                       [&](const status_name_t &s) { return s.value == value; });
        if (!named) {
            EXPECT_EQ(text(false, value), unknown_text(value));
        }
    }
}

TEST_F(StatusText, EachLibraryResultIsNamedAsTheLibraryNamesIt) {
    // Collects the texts so that two results sharing one text show up as a smaller set at the end.
    std::set<std::string> texts;
    for (const status_name_t &result : kLibraryResults) {
        SCOPED_TRACE(result.name);
        const std::string shown = text(true, result.value);
        ASSERT_EQ(shown.rfind("MP: ", 0), 0u) << shown;
        std::string words = shown.substr(4);
        // The text may leave out "Sense - " where the name has SENSE_, as in "MP: Medium Error",
        // so the marker is dropped on both sides before comparing.
        if (words.rfind("Sense - ", 0) == 0) {
            words.erase(0, 8);
        }
        // Each word of the library's name begins the word of the text: REQ for Request,
        // RESERV for Reservation.
        const std::vector<std::string> named = name_words(result.name, "MPATH_PR_", "SENSE_");
        const std::vector<std::string> written = text_words(words);
        // The loop indexes both lists by the size of `named`, so the word counts must agree first.
        ASSERT_EQ(written.size(), named.size()) << shown;
        for (size_t i = 0; i < named.size(); ++i) {
            // rfind with position 0 only matches at the start, so this is a prefix test: OP of
            // MPATH_PR_SENSE_INVALID_OP fits OPERATION.
            EXPECT_EQ(written[i].rfind(named[i], 0), 0u) << shown;
        }
        texts.insert(shown);
    }
    EXPECT_EQ(texts.size(), std::size(kLibraryResults));
    EXPECT_STREQ(text(true, MPATH_PR_SUCCESS), "MP: Success");
    EXPECT_STREQ(text(true, MPATH_PR_SENSE_UNIT_ATTENTION), "MP: Sense - Unit Attention");
    EXPECT_STREQ(text(true, MPATH_PR_RESERV_CONFLICT), "MP: Reservation Conflict");
}

// Code 14 lies inside the library table but its entry is null, so it takes the same path as a
// number outside the table. The codes on both sides of it, 13 and 15, do have texts.
TEST_F(StatusText, LibraryThreadErrorAndValuesOutsideTheLibrarysAreUnknown) {
    EXPECT_STREQ(text(true, MPATH_PR_THREAD_ERROR), "Unknown 0xe");
    EXPECT_STREQ(text(true, MPATH_PR_OTHER + 1), "Unknown 0x10");
    EXPECT_STREQ(text(true, MPATH_PR_SKIP), "Unknown 0xffffffff");
    for (int32_t value = -2; value <= 0x100; ++value) {
        const bool named = std::any_of(std::begin(kLibraryResults), std::end(kLibraryResults),
                                       [&](const status_name_t &s) { return s.value == value; });
        if (!named) {
            EXPECT_EQ(text(true, value), unknown_text(value));
        }
    }
}

// 12 is 0x0c: a file error among the library's results, a reservation conflict among the masked
// statuses.
TEST_F(StatusText, SameValueDiffersByDeviceKind) {
    EXPECT_STREQ(text(true, 12), "MP: File Error");
    EXPECT_STREQ(text(false, 12), "Reservation Conflict");
}

// Holds on to the pointer instead of copying the text, because the lifetime of the buffer is what
// is being tested.
TEST_F(StatusText, UnknownTextStaysValidUntilTheSameTableFormatsAgain) {
    const char *first = text(false, 0x18);
    text(true, 14);  // the other table has its own buffer
    EXPECT_STREQ(first, "Unknown 0x18");
    // The result is ignored: the call matters only because it formats into the buffer that `first`
    // still points to, which then reads 0x19.
    text(false, 0x19);
    EXPECT_STREQ(first, "Unknown 0x19");
}

}  // namespace

}  // namespace vorl
