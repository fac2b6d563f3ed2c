// The language table: codes, full names, ids and the unknown cases.

#include "log-capture.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

// Codes and full names go through the same lookup, so "ht" and "haitian creole" both give 80.
TEST(OlvexLang, CodesAndNamesMapToIds) {
    struct { const char * lang; int id; } cases[] = {
        {"en", 0}, {"english", 0}, {"zh", 1}, {"haitian creole", 80}, {"ht", 80},
        {"haw", 93}, {"hawaiian", 93}, {"yue", 99}, {"cantonese", 99}, {"af", 68},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(olvex_lang_id(c.lang), c.id) << c.lang;
    }
    // The maximum is the last valid id, not a count, so loops over the table must use <=.
    EXPECT_EQ(olvex_lang_max_id(), 99);
}

TEST(OlvexLang, UnknownLanguageLogsAndReturnsMinusOne) {
    // Matching is case-sensitive: "english" is id 0, yet "English" is unknown.
    for (const char * lang : {"auto", "English", "", "xx"}) {
        // A fresh capture for each input keeps the count of one error from including earlier
        // passes.
        log_capture log;
        EXPECT_EQ(olvex_lang_id(lang), -1) << lang;
        // Must be an ASSERT, since the next line indexes the first error.
        ASSERT_EQ(log.errors().size(), 1u) << lang;
        EXPECT_EQ(log.errors()[0], std::string("olvex_lang_id: unknown language '") + lang + "'\n");
    }
}

TEST(OlvexLang, IdsRoundTripThroughCodesAndNames) {
    std::set<std::string> codes, names;
    for (int id = 0; id <= olvex_lang_max_id(); ++id) {
        const char * code = olvex_lang_str(id);
        const char * name = olvex_lang_str_full(id);
        // Stops the test on null, which could not be turned into a std::string below.
        ASSERT_NE(code, nullptr) << id;
        ASSERT_NE(name, nullptr) << id;
        EXPECT_EQ(olvex_lang_id(code), id);
        EXPECT_EQ(olvex_lang_id(name), id);
        codes.insert(code);
        names.insert(name);
    }
    // Sets drop duplicates, so 100 entries from ids 0 to 99 prove that no two ids share a code.
    EXPECT_EQ(codes.size(), 100u);
    EXPECT_EQ(names.size(), 100u);
    EXPECT_STREQ(olvex_lang_str(0), "en");
    EXPECT_STREQ(olvex_lang_str_full(80), "haitian creole");
}

TEST(OlvexLang, UnknownIdsLogAndReturnNull) {
    // 100 is the first id past the maximum of 99, and -1 the last one below the range.
    for (int id : {-1, 100, 1000}) {
        log_capture log;
        EXPECT_EQ(olvex_lang_str(id), nullptr);
        EXPECT_EQ(olvex_lang_str_full(id), nullptr);
        const auto errors = log.errors();
        // Two lines are expected because both lookups run under one capture, and they are checked
        // in call order.
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0], "olvex_lang_str: unknown language id " + std::to_string(id) + "\n");
        EXPECT_EQ(errors[1], "olvex_lang_str_full: unknown language id " + std::to_string(id) + "\n");
    }
}
