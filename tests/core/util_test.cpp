#include <gtest/gtest.h>

#include "core/json.h"
#include "core/util.h"

TEST(Utf8, CutsNeverSplitACharacter) {
  struct Case { std::string in; size_t n; std::string want; };
  for (const auto& c : std::vector<Case>{{"abc", 5, "abc"}, {"abc", 2, "ab"}, {"añb", 2, "a"}, {"añb", 3, "añ"}, {"€", 2, ""}}) {
    EXPECT_EQ(cutBytes(c.in, c.n), c.want) << c.in << " " << c.n;
  }
  EXPECT_EQ(cutEllipsis("ñññ", 3), "ñ…");
  EXPECT_EQ(validUtf8("a\xffz"), "a\xEF\xBF\xBDz");
}

TEST(Json, EncodesLikeTheSystem) {
  Json v = {{"b", "<a&b>"}, {"a", 3}, {"c", 2.5}, {"d", 1e21}, {"e", Json::array()}};
  EXPECT_EQ(encodeJSON(v), R"({"a":3,"b":"\u003ca\u0026b\u003e","c":2.5,"d":1e+21,"e":[]})");
  JRec r;
  r["z"] = 1;
  r["a"] = true;
  EXPECT_EQ(encodeJSON(r, 2), "{\n  \"z\": 1,\n  \"a\": true\n}");
  EXPECT_EQ(encodeJSON(Json("\xff")), "\"\xEF\xBF\xBD\"");
}
