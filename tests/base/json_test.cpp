/*
 * Checks the tolerant contract of the JSON helpers. Bad text parses to null, and the typed readers
 * give zero values instead of failing. readInto changes its target only when the member exists
 * with the right type. The ordered OJson dumps members in insertion order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace zk::json {
namespace {

TEST(Json, UndecodableTextGivesNull) {
    // Trailing text after a complete value and invalid UTF-8 count as undecodable too.
    for (const char* text : {"", "{", "not json", "{\"a\":1} trailing", "\xff\xfe"}) {
        EXPECT_TRUE(parse(text).is_null()) << text;
    }
}

TEST(Json, ReadersGiveZeroValuesForMissingOrMistypedMembers) {
    Json j = parse(R"({"s":"x","b":true,"i":42,"f":3.0,"frac":2.5,"wrongS":1,"wrongB":"true",
                       "huge":1e110,"tiny":-1e300})");
    EXPECT_EQ(str(j, "s"), "x");
    EXPECT_EQ(str(j, "wrongS"), "");
    EXPECT_EQ(str(j, "missing"), "");
    EXPECT_TRUE(boolean(j, "b"));
    EXPECT_FALSE(boolean(j, "wrongB"));
    EXPECT_EQ(integer(j, "i"), 42);
    // A float with no fraction converts (3.0 gives 3); a fraction such as 2.5 and any value
    // outside int64 give 0.
    EXPECT_EQ(integer(j, "f"), 3);
    EXPECT_EQ(integer(j, "frac"), 0);
    EXPECT_EQ(integer(j, "huge"), 0);  // beyond int64: not a number we can keep
    EXPECT_EQ(integer(j, "tiny"), 0);
    EXPECT_EQ(str(Json(), "s"), "");
    EXPECT_EQ(str(parse("[1,2]"), "s"), "");
}

TEST(Json, ReadIntoKeepsOldValueUnlessPresentAndTyped) {
    Json j = parse(R"({"a":"new","b":5})");
    std::string a = "old", b = "old";
    readInto(j, "a", a);
    readInto(j, "b", b);
    EXPECT_EQ(a, "new");
    EXPECT_EQ(b, "old");
}

TEST(Json, DumpKeepsKeyOrderAndReplacesInvalidUtf8) {
    OJson j;
    j["z"] = 1;
    // The invalid byte is replaced on dump, and indent 2 puts each member on its own line with ":
    // " after the key.
    j["a"] = std::string("ok\xff");
    j["m"] = "中文";
    EXPECT_EQ(dump(j), "{\"z\":1,\"a\":\"ok\xEF\xBF\xBD\",\"m\":\"中文\"}");
    EXPECT_EQ(dump(j, 2), "{\n  \"z\": 1,\n  \"a\": \"ok\xEF\xBF\xBD\",\n  \"m\": \"中文\"\n}");
}

}  // namespace
}  // namespace zk::json
