#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <regex>

#include "core/json.h"
#include "core/util.h"
#include "test_util.h"

TEST(Utf8, CutsNeverSplitACharacter) {
  struct Case { std::string in; size_t n; std::string want; };
  for (const auto& c : std::vector<Case>{{"abc", 5, "abc"}, {"abc", 2, "ab"}, {"añb", 2, "a"}, {"añb", 3, "añ"},
                                         {"€", 2, ""}, {"€x", 3, "€"}, {"😀", 3, ""}, {"", 0, ""}}) {
    EXPECT_EQ(cutBytes(c.in, c.n), c.want) << c.in << " " << c.n;
  }
  EXPECT_EQ(cutEllipsis("ñññ", 3), "ñ…");
  EXPECT_EQ(cutEllipsis("abc", 3), "abc");
}

TEST(Utf8, MalformedBytesBecomeReplacementCharacters) {
  struct Case { std::string in, want; };
  for (const auto& c : std::vector<Case>{{"a\xffz", "a\uFFFDz"},
                                         {"\xC3", "\uFFFD"},              // cut sequence
                                         {"\xC0\xAF", "\uFFFD\uFFFD"},    // overlong
                                         {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
                                         {"ñandú", "ñandú"}}) {
    EXPECT_EQ(validUtf8(c.in), c.want);
    EXPECT_TRUE(isValidUtf8(validUtf8(c.in)));
  }
  EXPECT_EQ(codePoints("a€😀"), (std::vector<char32_t>{U'a', U'€', U'😀'}));
  EXPECT_EQ(lower("ÁRBOL Ñandú"), "árbol ñandú");
  EXPECT_EQ(upper("sí"), "SÍ");
  EXPECT_EQ(sanitizeLine("a\x01\nb\x7f" "c\u0085d", 100), "abcd");
}

TEST(Json, MapsSortedRecordsInOrderAndTheSystemsEscapes) {
  Json v = {{"b", "<a&b>"}, {"a", 3}, {"c", 2.5}, {"e", Json::array()}, {"d", nullptr}};
  EXPECT_EQ(encodeJSON(v), R"({"a":3,"b":"\u003ca\u0026b\u003e","c":2.5,"d":null,"e":[]})");
  JRec r;
  r["z"] = 1;
  r["a"] = JRec::array({true, "x"});
  EXPECT_EQ(encodeJSON(r, 2), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    \"x\"\n  ]\n}");
  EXPECT_EQ(encodeJSON(Json{{"k", Json::object()}}, 1), "{\n \"k\": {}\n}");
  EXPECT_EQ(encodeJSON(Json("\xff")), "\"\uFFFD\"");
  EXPECT_EQ(encodeJSON(Json("a\u2028b\u2029\"\\\x01\t")), "\"a\\u2028b\\u2029\\\"\\\\\\u0001\\t\"");
}

TEST(Json, NumbersAsTheSystemWritesThem) {
  struct Case { Json v; std::string want; };
  for (const auto& c : std::vector<Case>{{3, "3"}, {-7, "-7"}, {3.0, "3"}, {2.5, "2.5"}, {0.1, "0.1"},
                                         {1e20, "100000000000000000000"}, {1e21, "1e+21"}, {123456789.125, "123456789.125"},
                                         {1e-7, "1e-7"}, {0.000001, "0.000001"}, {18446744073709551615ull, "18446744073709551615"},
                                         {std::nan(""), "null"}}) {
    EXPECT_EQ(encodeJSON(c.v), c.want);
  }
}

TEST(Json, ParsingNeverThrows) {
  EXPECT_FALSE(parseJSON("{bad"));
  EXPECT_FALSE(parseJSON(""));
  EXPECT_TRUE(parseJSON("[1]"));
  auto j = parseJSON(R"({"a":"x","n":2,"b":true})");
  ASSERT_TRUE(j);
  EXPECT_EQ(jStr(*j, "a"), "x");
  EXPECT_EQ(jStr(*j, "n", "d"), "d");
  EXPECT_EQ(jNum(*j, "n"), 2);
  EXPECT_TRUE(jBool(*j, "b"));
  EXPECT_EQ(jStr(Json(), "a", "d"), "d");
}

TEST(Numbers, SaturatingConversion) {
  struct Case { double v; int64_t def, lo, hi, want; };
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& c : std::vector<Case>{{2.9, 0, 0, 10, 2}, {-2.9, 0, -10, 10, -2}, {std::nan(""), 7, 0, 10, 7},
                                         {inf, 7, 0, 10, 7}, {-inf, 7, 0, 10, 7}, {1e300, 0, 0, 65535, 65535},
                                         {-1e300, 0, INT32_MIN, INT32_MAX, INT32_MIN}, {1e19, 0, INT64_MIN, INT64_MAX, INT64_MAX}}) {
    EXPECT_EQ(satInt(c.v, c.def, c.lo, c.hi), c.want) << c.v;
  }
  struct F { double v; std::string want; };
  for (const auto& c : std::vector<F>{{3, "3"}, {2.5, "2.5"}, {1e21, "1000000000000000000000"}, {-0.125, "-0.125"}, {1e-7, "0.0000001"}}) {
    EXPECT_EQ(fmtNumber(c.v), c.want);
  }
  double d;
  EXPECT_TRUE(parseDouble("2.5", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(parseDouble("-1e3", d));
  EXPECT_EQ(d, -1000);
  EXPECT_FALSE(parseDouble("2,5", d));
  EXPECT_FALSE(parseDouble(" 2", d));
  EXPECT_FALSE(parseDouble("", d));
}

TEST(Clock, ScaledSleepsAndMonotonicTime) {
  clk::setScale(0.001);
  std::vector<int64_t> seen;
  clk::setSleepObserver([&](clk::Ms d) { seen.push_back(d.count()); });
  auto a = clk::mono();
  auto realA = std::chrono::steady_clock::now();
  EXPECT_TRUE(clk::sleep(std::chrono::seconds(3)));
  auto elapsedReal = std::chrono::steady_clock::now() - realA;
  auto elapsedMono = clk::mono() - a;
  clk::setSleepObserver(nullptr);
  clk::setScale(1);
  EXPECT_EQ(seen, std::vector<int64_t>{3000});
  EXPECT_LT(elapsedReal, std::chrono::seconds(1));
  EXPECT_GE(elapsedMono, std::chrono::seconds(3));
  // A stop request ends a wait early and says so.
  std::stop_source s;
  s.request_stop();
  EXPECT_FALSE(clk::sleep(std::chrono::hours(1), s.get_token()));
}

TEST(Random, HexOfTheAskedLength) {
  std::string a = randHex(12), b = randHex(12);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(randHex(0), "");
}

TEST(Time, LocalFormats) {
  setenv("TZ", "UTC+3", 1);
  tzset();
  auto tp = std::chrono::system_clock::from_time_t(1764526062);  // 2025-11-30 18:07:42 UTC
  EXPECT_EQ(fmtLocal(tp, "%Y-%m-%d %H:%M:%S"), "2025-11-30 15:07:42");
  EXPECT_EQ(rfc3339Local(tp), "2025-11-30T15:07:42-03:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(rfc3339Local(tp), "2025-11-30T18:07:42Z");
  EXPECT_TRUE(std::regex_match(nowStamp(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  unsetenv("TZ");
  tzset();
}

TEST(Files, WholeWritesThroughARenameAndDamagedBytesKeptAside) {
  TempHome home;
  std::string dir = home.dir + "/a/b";
  std::string p = dir + "/x.json";
  ASSERT_TRUE(writeFileAtomic(p, "uno"));
  ASSERT_TRUE(writeFileAtomic(p, "dos"));
  EXPECT_EQ(*readFile(p), "dos");
  EXPECT_FALSE(readFile(p + ".tmp").has_value());
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  keepDamaged(p, "roto");
  EXPECT_EQ(*readFile(p + ".danado"), "roto");
  EXPECT_FALSE(readFile(home.dir + "/nope").has_value());
  // A write into a folder that cannot exist fails with an error value.
  ASSERT_TRUE(writeFile(home.dir + "/file", "x"));
  EXPECT_FALSE(writeFileAtomic(home.dir + "/file/sub/y", "z"));
  auto t = makeTempFile("vt_", ".txt", "hola");
  ASSERT_TRUE(t);
  EXPECT_EQ(*readFile(*t), "hola");
  ::unlink(t->c_str());
}

TEST(Encodings, Base64HexAndSecretCompare) {
  struct Case { std::string raw, b64; };
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\xff\x00\x10", 3), "/wAQ"}}) {
    EXPECT_EQ(base64Encode(c.raw), c.b64);
    EXPECT_EQ(*base64Decode(c.b64), c.raw);
  }
  EXPECT_FALSE(base64Decode("a*b"));
  EXPECT_EQ(hexEncode("\x01\xab"), "01ab");
  EXPECT_EQ(*hexDecode("01AB"), "\x01\xab");
  EXPECT_FALSE(hexDecode("0"));
  EXPECT_FALSE(hexDecode("zz"));
  EXPECT_TRUE(secretEquals("abc", "abc"));
  EXPECT_FALSE(secretEquals("abc", "abd"));
  EXPECT_FALSE(secretEquals("abc", "ab"));
}

namespace {
Result<int> halfOf(int v) {
  if (v % 2) return fail("impar", ErrorKind::otro);
  return v / 2;
}
Status mustBeSmall(int v) { return v < 10 ? ok() : fail("grande", ErrorKind::denegado); }
// A quarter through two steps; every failure leaves at the first TRY that meets it.
Result<int> quarterOfSmall(int v, int& steps) {
  TRY(mustBeSmall(v));
  steps++;
  int h = TRY(halfOf(v));
  steps++;
  return TRY(halfOf(h));
}
}  // namespace

TEST(Errores, TryGivesTheValueOrReturnsTheErrorWithItsKind) {
  struct Case {
    int v;
    int want;  // -1: an error
    std::string msg;
    ErrorKind kind;
    int steps;
  } cases[] = {
      {8, 2, "", ErrorKind::otro, 2},
      {6, -1, "impar", ErrorKind::otro, 2},
      {3, -1, "impar", ErrorKind::otro, 1},
      {12, -1, "grande", ErrorKind::denegado, 0},
  };
  for (const auto& c : cases) {
    int steps = 0;
    auto r = quarterOfSmall(c.v, steps);
    EXPECT_EQ(steps, c.steps) << c.v;
    if (c.want >= 0) {
      ASSERT_TRUE(r) << c.v;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.v;
      EXPECT_EQ(r.error().msg, c.msg);
      EXPECT_EQ(r.error().kind, c.kind);
    }
  }
}
