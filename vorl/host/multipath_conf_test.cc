// The line pass over the multipath configuration: the key text, the defaults sections it finds,
// and the number each failed step reports.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "multipath_conf_fixture.h"

namespace vorl {

namespace {

// Checks the update from its smallest parts upwards: hex text to bytes, recognition of a leading
// word, writing the key, then the pass over the lines, first on bare streams and finally on a file
// through process(). Most tests are tables of input and expected result, with the row's name or
// text in the failure message. Failed writes are provoked with /dev/full, whose streams are made
// unbuffered so that the error appears in the write itself. The last test pins the number that
// stands for each failed step.
TEST(HexToBytes, ConvertsFromTheEnd) {
    // Digits are paired from the end of the text and fill the buffer from its last byte. "123456"
    // into two bytes gives 0x56, then 0x34, and "12" is never used. "zz12" into three bytes gives
    // 0x12 and stops at the 'z', leaving zeros in front.
    const struct {
        const char *text;
        size_t bufflen;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0x0123456789abcdef", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"0X0123456789ABCDEF", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"abc", 3, {0x00, 0x0a, 0xbc}},         // odd count: first byte low half only
        {"file", 4, {0x00, 0x00, 0x00, 0x0e}},  // 'l' in a low place stops it
        {"x1", 2, {0x00, 0x01}},                // 'x' in a high place: low half kept
        {"g2", 2, {0x00, 0x02}},
        {"zz12", 3, {0x00, 0x00, 0x12}},  // stops at the first non-digit
        {"123456", 2, {0x34, 0x56}},      // digits in front of 2 x bufflen ignored
        {"", 2, {0x00, 0x00}},
        {"12g", 2, {0x00, 0x00}},  // non-digit as the very last character
    };
    for (const auto &c : cases) {
        // Prefilled with a value that no row expects, so a byte the conversion forgets to set
        // shows up instead of passing as zero.
        std::vector<uint8_t> buffer(c.bufflen, 0x5a);
        hex_to_bytes(c.text, std::strlen(c.text), buffer.data(), buffer.size());
        EXPECT_EQ(buffer, c.bytes) << c.text;
    }
}

TEST(AfterLeadingWord, WholeWordAtStartOnly) {
    // The character after the word decides: a letter, digit or underscore makes it a longer word,
    // while a blank, '{', '=' or the end of the text does not. The offset is the word's length, 8
    // for "defaults" and 15 for "reservation_key".
    const struct {
        const char *string;
        const char *word;
        int offset;  // -1: no match
    } cases[] = {
        {"defaults {", "defaults", 8},   {"defaults{", "defaults", 8},
        {"defaults", "defaults", 8},     {"defaults_x {", "defaults", -1},
        {"defaultsx {", "defaults", -1}, {"defaults9 {", "defaults", -1},
        {"Defaults {", "defaults", -1},  {" defaults {", "defaults", -1},
        {"default {", "defaults", -1},   {"reservation_key=1", "reservation_key", 15},
    };
    for (const auto &c : cases) {
        const char *result = after_leading_word(c.string, c.word);
        if (c.offset < 0) {
            EXPECT_EQ(result, nullptr) << c.string;
        } else {
            // Compares addresses, not text: the result must point into the caller's own string,
            // just behind the word.
            EXPECT_EQ(result, c.string + c.offset) << c.string;
        }
    }
}

TEST(WriteKeyHex, PrefixDigitsSuffix) {
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    ASSERT_EQ(write_key_hex(mem, "<", ">", kKey.data(), kKey.size()), 0);
    // A null prefix or suffix adds nothing, and two bytes of the key give the four digits "0123"
    // at the end of the expected text.
    ASSERT_EQ(write_key_hex(mem, nullptr, nullptr, kKey.data(), 2), 0);
    // The buffer and its size are valid only after a flush or close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, who frees it.
    std::fclose(mem);
    EXPECT_EQ(std::string(text, size), "<" + kKeyHex + ">0123");
    std::free(text);
}

TEST(WriteKeyHex, FailedWriteGivesMinusOne) {
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // With a buffer the text would fit into memory and the device's error would come only at
    // fclose, after write_key_hex had reported success.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(write_key_hex(full, "0x", "\n", kKey.data(), kKey.size()), -1);
    std::fclose(full);
}

TEST(LinePass, WriteFailureGivesMinusSix) {
    // 14 is the length of the text without its terminating zero, which must not become part of the
    // configuration.
    FILE *in = fmemopen(const_cast<char *>("blacklist {\n}\n"), 14, "r");
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    const multipath_conf_result_t result =
        put_key_in_multipath_conf_lines(kKey.data(), kKey.size(), in, full);
    EXPECT_EQ(result.failure, multipath_conf_failure_t::write_failed);
    // The failed step and its cause are kept apart: failure says that writing went wrong, status
    // carries the system's negated error number.
    EXPECT_EQ(result.status, -ENOSPC);
    std::fclose(in);
    std::fclose(full);
}

TEST(LinePass, ReadOnlyPassWritesNothingAndGivesTheSameResult) {
    const std::string text = "defaults {\n    reservation_key 0x11\n}\n";
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    // A null output stream turns the pass into a dry run: it still reports that the key would be
    // rewritten, so a caller can learn whether a change is due before making a copy.
    EXPECT_EQ(put_key_in_multipath_conf_lines(kKey.data(), kKey.size(), in, nullptr).status,
              mpconf_key_rewritten);
    std::fclose(in);
}

// One run over a whole configuration. The result may combine several flags, as one file can have
// more than one defaults section.
struct ConfCase {
    const char *name;
    std::string input;
    std::string output;
    int32_t result;
};

TEST_F(MultipathConf, LinePassTable) {
    const std::string k = "0x" + kKeyHex;
    // A missing key goes in just before the closing brace of its section. With two sections the
    // first gets the line inserted, the second its value rewritten, and both flags are joined.
    // Once a section has the right key, a later one without any is left as it is. "0xff00" before
    // the right digits still counts as right, as only the last 8 bytes are compared. A section is
    // recognised only if its brace opens on the line of the word and stays open there; otherwise a
    // new section is appended.
    const ConfCase cases[] = {
        {"no defaults section", "blacklist {\n    devnode \"^sda\"\n}\n",
         "blacklist {\n    devnode \"^sda\"\n}\n" + kAppended, mpconf_section_appended},
        {"defaults without key", "defaults {\n    user_friendly_names yes\n}\n",
         "defaults {\n    user_friendly_names yes\n" + kInserted + "}\n", mpconf_key_inserted},
        {"key already right", "defaults {\n    reservation_key " + k + "\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\n", mpconf_key_present},
        {"upper-case X and digits", "defaults {\n\treservation_key 0X0123456789ABCDEF\n}\n",
         "defaults {\n\treservation_key 0X0123456789ABCDEF\n}\n", mpconf_key_present},
        {"longer value, last 8 bytes equal",
         "defaults {\n reservation_key 0xff00" + kKeyHex + "\n}\n",
         "defaults {\n reservation_key 0xff00" + kKeyHex + "\n}\n", mpconf_key_present},
        {"short value rewritten, comment dropped",
         "defaults {\n    reservation_key   0x1234 # old key\n}\n",
         "defaults {\n    reservation_key   " + k + "\n}\n", mpconf_key_rewritten},
        {"value file", "defaults {\n    reservation_key file\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\n", mpconf_key_rewritten},
        {"value glued to the word", "defaults {\n    reservation_key=0x11\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\n", mpconf_key_rewritten},
        {"nested section untouched",
         "defaults {\n    sub {\n        reservation_key 0x11\n    }\n}\n",
         "defaults {\n    sub {\n        reservation_key 0x11\n    }\n" + kInserted + "}\n",
         mpconf_key_inserted},
        {"key in another section untouched", "devices {\n    reservation_key 0x11\n}\n",
         "devices {\n    reservation_key 0x11\n}\n" + kAppended, mpconf_section_appended},
        {"brace on the next line", "defaults\n{\n    reservation_key 0x11\n}\n",
         "defaults\n{\n    reservation_key 0x11\n}\n" + kAppended, mpconf_section_appended},
        {"one-line section", "defaults { }\n", "defaults { }\n" + kAppended,
         mpconf_section_appended},
        {"two defaults sections",
         "defaults {\n    a b\n}\ndefaults {\n    reservation_key 0x11\n}\n",
         "defaults {\n    a b\n" + kInserted + "}\ndefaults {\n    reservation_key " + k + "\n}\n",
         mpconf_key_inserted | mpconf_key_rewritten},
        {"key right in the first, none in the second",
         "defaults {\n    reservation_key " + k + "\n}\ndefaults {\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\ndefaults {\n}\n", mpconf_key_present},
        {"braces in comments do not count",
         "# defaults {\ndefaults { # }\n    reservation_key 0x22 # }\n}\n",
         "# defaults {\ndefaults { # }\n    reservation_key " + k + "\n}\n", mpconf_key_rewritten},
        {"last line without line feed", "blacklist {\n}", "blacklist {\n}\n" + kAppended,
         mpconf_section_appended},
        {"empty file", "", kAppended, mpconf_section_appended},
        {"defaults closing at the end without line feed", "defaults {\n}",
         "defaults {\n" + kInserted + "}", mpconf_key_inserted},
    };
    for (const auto &c : cases) {
        write_file(conf_, c.input);
        // Run on a real file, so a row covers the line pass together with the replacement of the
        // file.
        EXPECT_EQ(process(), c.result) << c.name;
        EXPECT_EQ(read_file(conf_), c.output) << c.name;
        // Holds for the rows that change nothing as well as for those that rewrite: the
        // configuration stays alone in its directory.
        EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"multipath.conf"}) << c.name;
    }
}

TEST(MultipathConfFailure, NumbersOfTheFailureMessage) {
    // The caller's message shows these numbers; they are part of the program's output.
    const std::pair<multipath_conf_failure_t, int> rows[] = {
        {multipath_conf_failure_t::no_memory, -2},
        {multipath_conf_failure_t::cannot_open, -3},
        {multipath_conf_failure_t::cannot_create_copy, -4},
        {multipath_conf_failure_t::read_failed, -5},
        {multipath_conf_failure_t::write_failed, -6},
        {multipath_conf_failure_t::key_too_long, -7},
        {multipath_conf_failure_t::rename_failed, -8},
    };
    // The cast pins the enumerators themselves, so reordering or inserting one fails here. These
    // numbers name the step and are separate from the status: a key that is too long is -7 here
    // but has the status -EOVERFLOW.
    for (const auto &[failure, number] : rows) {
        EXPECT_EQ(static_cast<int>(failure), number);
    }
}

}  // namespace

}  // namespace vorl
