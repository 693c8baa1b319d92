// The node-to-key map and the key texts.
#include "fence_key_map.h"

#include <gtest/gtest.h>

namespace fence {
namespace {

// Tests which key texts are accepted and how a map is read or refused. Accepted spellings must all
// give the same 16 digits, and refused maps must give the exact message, so a change of wording in
// parse_key_map has to be made here too.
TEST(Key, ThreeFormsGiveSixteenLowerCaseDigits) {
    for (const char *text : {"0123456789abcdef", "0123456789ABCDEF", "0x0123456789abcdef",
                             "0X0123456789ABCDEF", "01:23:45:67:89:ab:cd:ef"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(normalise_key(text), std::optional<std::string>("0123456789abcdef"));
    }
    // Some fail by length, such as 15 or 17 digits. The dashed text has the 23 characters of the
    // colon form and fails on its separators; the two zero keys are well formed but refused for
    // their value.
    for (const char *text : {"", "0123456789abcde", "0123456789abcdefa", "0123456789abcdeg",
                             "01-23-45-67-89-ab-cd-ef", "0x0123456789abcde", "0000000000000000",
                             "00:00:00:00:00:00:00:00", "0123:456789ab:cd:ef:01"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(normalise_key(text));
    }
}

TEST(KeyMap, ReadsEntriesAtAnySeparator) {
    std::string error;
    const auto map = parse_key_map(
        " a=0000000000000001, b=0x00000000000000FF;c=00:00:00:00:00:00:01:00\n", &error);
    // Ends the test here on failure, before the map is dereferenced below.
    ASSERT_TRUE(map) << error;
    ASSERT_EQ(map->size(), 3u);
    EXPECT_EQ(key_of_node(*map, "a"), std::optional<std::string>("0000000000000001"));
    EXPECT_EQ(key_of_node(*map, "b"), std::optional<std::string>("00000000000000ff"));
    EXPECT_EQ(key_of_node(*map, "c"), std::optional<std::string>("0000000000000100"));
    EXPECT_FALSE(key_of_node(*map, "d"));
}

TEST(KeyMap, RefusesWhatWouldFenceTheWrongNode) {
    struct row_t {
        const char *text;
        const char *error;
    };
    // Separators alone count as an empty map. In the last row the plain and the 0x spelling
    // normalise to one key, so the clash is found although the texts differ.
    const row_t rows[] = {
        {"", "key_map names no node"},
        {" , ", "key_map names no node"},
        {"a", "key_map entry \"a\" is not node=key"},
        {"=0000000000000001", "key_map entry \"=0000000000000001\" is not node=key"},
        {"a=123", "key_map entry \"a=123\" has no valid key (16 hexadecimal digits, not all zero)"},
        {"a=0000000000000001,a=0000000000000002", "key_map names node \"a\" twice"},
        {"a=0000000000000001,b=0x0000000000000001",
         "key_map gives nodes \"a\" and \"b\" the same key"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.text);
        std::string error;
        EXPECT_FALSE(parse_key_map(row.text, &error));
        EXPECT_EQ(error, row.error);
    }
}

}  // namespace
}  // namespace fence
