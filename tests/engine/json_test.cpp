/*
 * Checks how JSON text is written and read back: string quoting, an ordered writer, RFC 3339
 * times, Base64, and decoding of one value into typed fields. Most tests walk a table of inputs
 * and expected results, with the failing input printed beside the check. Decoding goes in two
 * steps, parseOne for the text and decodeFields for the record, and both report bad input as
 * fixedError::invalid. Time text depends on the process-wide TZ variable, so the tests that write
 * times share a fixture that restores it.
 */
#include "engine/json.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

using namespace ostrane;
using namespace std::chrono;

namespace {

TEST(JsonQuote, EscapesLikeTheEngineForm) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"文件.txt", "\"文件.txt\""},
      {"Café 😀", "\"Café 😀\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},                      // cut three-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\x80文", R"("\ufffd文")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

// The lowest 64-bit integer is written as a subtraction because its digits without the sign do not
// fit in long long. Empty containers inside the array show that commas depend on position, not on
// whether the previous value had content. The two bytes 00 ff come out in Base64 as AP8=, and raw
// text goes in unchanged.
TEST(JsonWriter, KeepsWrittenOrderAndCompactForm) {
  jsonWriter w;
  w.beginObject()
      .key("zeta")
      .string("a&b")
      .key("alpha")
      .number(-9223372036854775807LL - 1)
      .key("big")
      .unsignedNumber(18446744073709551615ULL)
      .key("list")
      .beginArray()
      .boolean(true)
      .null()
      .beginObject()
      .endObject()
      .beginArray()
      .endArray()
      .endArray()
      .key("raw")
      .raw(R"({"x":1})")
      .key("bytes")
      .bytes(std::string("\x00\xff", 2))
      .key("<k>")
      .boolean(false)
      .endObject();
  EXPECT_EQ(w.text(), R"({"zeta":"a\u0026b","alpha":-9223372036854775808,"big":18446744073709551615,)"
                      R"("list":[true,null,{},[]],"raw":{"x":1},"bytes":"AP8=","\u003ck\u003e":false})");
  EXPECT_EQ(w.finish(), w.text() + "\n");
}

// The order comes from std::map, since the writer keeps the order of the calls. "B" is byte 0x42
// and "a" is 0x61, so the capital comes first.
TEST(JsonWriter, MapInAscendingByteOrderWithOneLineFeed) {
  std::map<std::string, std::string> names{{"b", "x & y"}, {"a", "1"}, {"B", "2"}};
  jsonWriter w;
  w.beginObject();
  for (const auto& [k, v] : names) w.key(k).beginObject().key("name").string(v).endObject();
  w.endObject();
  const std::string out = w.finish();
  EXPECT_EQ(out, "{\"B\":{\"name\":\"2\"},\"a\":{\"name\":\"1\"},\"b\":{\"name\":\"x \\u0026 y\"}}\n");
  // The final line feed must not stop the text from being parsed again as one value.
  ASSERT_TRUE(parseOne(out).has_value());
}

// TZ belongs to the whole process, so a test that changes it would otherwise alter local times in
// tests that run later. The values are saved before the test body and put back after it, even when
// an assertion ends the body early.
class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ and an empty one are different settings, so the presence is kept apart from the
    // text.
    hadTz_ = tz != nullptr;
    // The text is copied because a later setenv may invalidate the pointer that getenv returned.
    if (tz) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps its own zone state, and tzset makes it read TZ again.
    tzset();
  }
  static void zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTz_ = false;
  std::string savedTz_;
};

// Builds a time from seconds since 1970 plus nanoseconds, converted to the clock's own tick. The
// nanoseconds are added even to negative seconds, so at(-86401, 5) lies 5 ns after
// 1969-12-30T23:59:59Z, not before it.
sysTime at(long long secs, long long nanos) {
  return sysTime(duration_cast<sysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// POSIX zone strings count hours west of Greenwich, so CST-8 means +08:00 and EST5 means -05:00.
// For 1700000000 the UTC time 22:13:20 plus 8 hours is 06:13:20 on the next day. Fractions lose
// their trailing zeros: 120 ns is .000000120 and is written as .00000012, and a zero fraction has
// no point at all.
TEST_F(LocalZone, Rfc3339Text) {
  struct Case {
    const char* tz;
    long long secs, nanos;
    const char* out;
  } cases[] = {
      {"UTC0", 1700000000, 0, "2023-11-14T22:13:20Z"},
      {"UTC0", 1700000000, 120, "2023-11-14T22:13:20.00000012Z"},
      {"UTC0", 1700000000, 500000000, "2023-11-14T22:13:20.5Z"},
      {"UTC0", 1700000000, 999999999, "2023-11-14T22:13:20.999999999Z"},
      {"UTC0", 0, 0, "1970-01-01T00:00:00Z"},
      {"CST-8", 1700000000, 10000, "2023-11-15T06:13:20.00001+08:00"},
      {"IST-5:30", 1700000000, 0, "2023-11-15T03:43:20+05:30"},
      {"EST5", 1700000000, 0, "2023-11-14T17:13:20-05:00"},
      {"EST5", -1, 0, "1969-12-31T18:59:59-05:00"},
  };
  for (const auto& c : cases) {
    zone(c.tz);
    EXPECT_EQ(rfc3339(at(c.secs, c.nanos)), c.out) << c.tz;
  }
}

// Whatever offset the zone puts in the text, parsing must take it out again and give the same
// instant. The times include the last nanosecond of a second, a leap day and an instant before
// 1970, where rounding towards zero would go wrong.
TEST_F(LocalZone, Rfc3339RoundTripsToTheNanosecond) {
  const sysTime times[] = {at(1700000000, 0), at(1700000000, 1), at(1700000000, 123456789),
                           at(951782400, 999999999) /* 2000-02-29 */, at(-86401, 5)};
  for (const char* tz : {"UTC0", "CST-8", "NST3:30", "EST5EDT,M3.2.0,M11.1.0"}) {
    zone(tz);
    for (const auto t : times) {
      const auto back = parseRfc3339(rfc3339(t));
      // The assertion must come before *back, which may only be read when parsing gave a value.
      ASSERT_TRUE(back) << tz << " " << rfc3339(t);
      EXPECT_EQ(*back, t) << tz << " " << rfc3339(t);
    }
  }
  zone("UTC0");
  auto now = system_clock::now();
  EXPECT_EQ(parseRfc3339(rfc3339(now)), now);
}

// Accepted offsets are subtracted to reach UTC: 06:13:20.5+08:00 is 22:13:20.5 on the day before.
// Refused forms include a missing zone, a point without digits, ten fraction digits, an offset
// without its colon and dates that do not exist, such as 29 February 2023.
TEST(ParseRfc3339, AcceptsOnlyInternetDateTime) {
  EXPECT_EQ(parseRfc3339("2023-11-14T22:13:20Z"), at(1700000000, 0));
  EXPECT_EQ(parseRfc3339("2023-11-15T06:13:20.5+08:00"), at(1700000000, 500000000));
  EXPECT_EQ(parseRfc3339("2023-11-14T16:43:20.000000001-05:30"), at(1700000000, 1));
  EXPECT_EQ(parseRfc3339("2000-02-29T00:00:00Z"), at(951782400, 0));
  // Signed 64-bit nanoseconds reach from 1677 to 2262, so 1700 fits although it is long before
  // 1970, while 1646 and 2300 do not.
  EXPECT_TRUE(parseRfc3339("1700-01-01T00:00:00Z"));
  for (const char* bad :
       {"", "2023-11-14", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-11-14T22:13:20.Z",
        "2023-11-14T22:13:20.1234567890Z", "2023-11-14T22:13:20+0800", "2023-11-14T22:13:20+08",
        "2023-11-14T22:13:20Z\n", "2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-11-14T24:00:00Z",
        "2023-11-14T22:60:00Z", "2023-11-14T22:13:20+24:00", "2023-1-14T22:13:20Z",
        // Beyond what a nanosecond clock holds (found by fuzzing: it overflowed).
        "1646-12-17T09:00:00Z", "2300-01-01T00:00:00Z"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

// The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which gives "+/+/" and so
// covers both symbols of the alphabet. One and two leftover bytes give two and one padding signs.
TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.raw), c.text);
    EXPECT_EQ(base64Decode(c.text), c.raw) << c.text;
  }
  std::string all;
  // Covers each byte value, zero included. 256 bytes leave one over after groups of three, so the
  // text also ends in padding.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(base64Decode(base64Encode(all)), all);
  // Covers wrong length, a lone digit that cannot hold a byte, a foreign character, padding before
  // the end, and the URL alphabet with - and _.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8=", "Zm=v"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

// A route record as handlers declare it.
struct routeRecord {
  std::string name;
  std::string ticket;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  bool usb = false;
  sysTime created{};
  std::vector<std::string> folders;

  // The entries point into this very object, so the array must not outlive the record, and a
  // copied record needs its own call. The array size has to follow the number of entries when a
  // field is added.
  std::array<fieldRef, 7> fields() {
    return {{{"name", &name},
             {"ticket", &ticket},
             {"count", &count},
             {"size", &size},
             {"usb", &usb},
             {"created", &created},
             {"folders", &folders}}};
  }
};

// A parse error is passed on before the record is touched. Otherwise decodeFields writes through
// the pointers from fields(), so the result lands directly in r.
Status decode(routeRecord& r, std::string_view text, bool strict) {
  auto j = parseOne(text);
  if (!j) return fail(j.error());
  const auto f = r.fields();
  return decodeFields(*j, f, strict);
}

// Strict mode makes this a sharper check: a key that failed to match because of its case would be
// refused as unknown instead of being skipped.
TEST(DecodeFields, MatchesKeysWithoutRegardToCase) {
  routeRecord r;
  ASSERT_TRUE(decode(r, R"({"NAME":"a","ticket":"b","Count":-3,"SIZE":7,"uSb":true})", true));
  EXPECT_EQ(r.name, "a");
  EXPECT_EQ(r.ticket, "b");
  EXPECT_EQ(r.count, -3);
  EXPECT_EQ(r.size, 7u);
  EXPECT_TRUE(r.usb);
}

TEST(DecodeFields, UnknownKeysRefusedWhenStrictIgnoredOtherwise) {
  routeRecord strict;
  const auto st = decode(strict, R"({"name":"a","extra":1})", true);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(fixedError::invalid));
  EXPECT_EQ(st.error().text, "无效的传输请求");

  routeRecord lenient;
  // The unknown value is itself nested, so ignoring it means skipping the whole value and not just
  // one token.
  ASSERT_TRUE(decode(lenient, R"({"name":"a","extra":{"deep":[1]}})", false));
  EXPECT_EQ(lenient.name, "a");
}

// The integer limits have to arrive exactly. A detour through double would lose them, since it
// holds only 53 significant bits.
TEST(DecodeFields, FillsTimesListsAndFullRangeIntegers) {
  routeRecord r;
  ASSERT_TRUE(decode(r,
                     R"({"created":"2023-11-14T22:13:20.5Z","folders":["a","文"],)"
                     R"("count":9223372036854775807,"size":18446744073709551615})",
                     true));
  EXPECT_EQ(r.created, at(1700000000, 500000000));
  EXPECT_EQ(r.folders, (std::vector<std::string>{"a", "文"}));
  EXPECT_EQ(r.count, INT64_MAX);
  EXPECT_EQ(r.size, UINT64_MAX);
  // Reuses the filled record, so count goes from the highest value to the lowest.
  ASSERT_TRUE(decode(r, R"({"count":-9223372036854775808})", true));
  EXPECT_EQ(r.count, INT64_MIN);
}

// Integers must be written as plain digits: 1.0 and 1e3 are whole numbers but are still refused.
// The two large values are each one above what their field can hold, so they must fail rather than
// wrap around. A list fails as soon as one element is not a string, null included.
TEST(DecodeFields, WrongTypesFailInBothModes) {
  const char* bad[] = {
      R"({"name":1})",
      R"({"name":["a"]})",
      R"({"count":"1"})",
      R"({"count":1.0})",
      R"({"count":1e3})",
      R"({"count":9223372036854775808})",
      R"({"size":-1})",
      R"({"size":1.5})",
      R"({"size":18446744073709551616})",
      R"({"usb":1})",
      R"({"usb":"true"})",
      R"({"created":"yesterday"})",
      R"({"created":1700000000})",
      R"({"folders":"a"})",
      R"({"folders":["a",1]})",
      R"({"folders":[null]})",
  };
  for (const char* text : bad) {
    // Strictness concerns unknown keys only, so a wrong type is an error either way.
    for (bool strict : {true, false}) {
      routeRecord r;
      const auto st = decode(r, text, strict);
      ASSERT_FALSE(st) << text;
      EXPECT_TRUE(st.error().is(fixedError::invalid)) << text;
    }
  }
}

// Null for a known key counts as no value given: it is no type error, and it does not reset the
// field to empty or zero.
TEST(DecodeFields, NullLeavesFieldsAsTheyAre) {
  routeRecord r;
  r.name = "kept";
  r.count = 5;
  r.folders = {"x"};
  ASSERT_TRUE(decode(r, R"({"name":null,"count":null,"folders":null,"created":null,"usb":null})", true));
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(r.folders, std::vector<std::string>{"x"});
}

// Calls the two steps separately to show that these texts parse well and that the refusal comes
// from decodeFields, even in lenient mode.
TEST(DecodeFields, ValueMustBeAnObject) {
  for (const char* text : {"[]", R"("name")", "1", "null"}) {
    routeRecord r;
    const auto j = parseOne(text);
    ASSERT_TRUE(j) << text;
    const auto f = r.fields();
    const auto st = decodeFields(*j, f, false);
    ASSERT_FALSE(st) << text;
    EXPECT_TRUE(st.error().is(fixedError::invalid));
  }
}

// White space may surround the value, but an empty text, a second value, trailing letters, a
// trailing comma or a leading byte order mark is refused.
TEST(ParseOne, ExactlyOneValue) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},   {"{}\n", true},        {" \t\r\n{} \n\n", true},  {"[1,2]", true}, {"", false},
      {" \n", false}, {"{}{}", false},       {"{} x", false},           {"{}x", false},  {"{} {}", false},
      {"{", false},   {"{\"a\":1,}", false}, {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    const auto j = parseOne(c.text);
    EXPECT_EQ(j.has_value(), c.ok) << c.text;
    if (!j) {
      EXPECT_TRUE(j.error().is(fixedError::invalid));
    }
  }
}

TEST(ParseOne, NestingDepthLimit) {
  // Wraps the number 1 in the given number of levels: depth 2 with brackets gives [[1]].
  auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "1";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Holds 201 opening brackets in one string, with an escaped quote before the last. A depth count
  // that took the escaped quote for the end of the string would count that last bracket.
  const std::string quoted = "{\"a\":\"" + std::string(200, '[') + "\\\"[\"}";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(jsonDepthLimit, "[", "]"), true},
      {nested(jsonDepthLimit + 1, "[", "]"), false},
      {nested(jsonDepthLimit + 1, "{\"a\":", "}"), false},
      {"{\"files\":" + nested(100000, "[", "]") + "}", false},
      {quoted, true},  // brackets in a string, after an escaped quote, are text
  };
  for (const auto& c : cases) {
    const auto j = parseOne(c.text);
    // The message is cut to 80 characters because one case is over 200,000 long.
    EXPECT_EQ(j.has_value(), c.ok) << c.text.substr(0, 80);
    if (!j) {
      EXPECT_TRUE(j.error().is(fixedError::invalid));
    }
  }
}

// The head takes 9 bytes and the tail 2, so 16373 spaces fill the body to exactly 16384, and all
// of them must reach the field.
TEST(ParseOne, BodyAtTheSizeLimit) {
  const std::string head = R"({"name":")";
  const std::string tail = R"("})";
  const std::string body = head + std::string(16384 - head.size() - tail.size(), ' ') + tail;
  ASSERT_EQ(body.size(), 16384u);
  routeRecord r;
  ASSERT_TRUE(decode(r, body, true));
  EXPECT_EQ(r.name.size(), 16384 - head.size() - tail.size());
}

}  // namespace
