/*
 * Drives three pieces of HTTP logic directly, with no server or handler: reading and writing
 * dates, deciding whether a conditional request goes ahead, and picking the bytes a Range header
 * asks for. The last two are tables of rows, each turned into a fresh header set and compared with
 * the expected decision. The tables take their dates from the date writer checked first, so a
 * fault there can show up as failures in all three tests.
 */
#include "webdav/conditions.hpp"

#include <gtest/gtest.h>

namespace webdav {
namespace {

// Counts from the Unix epoch, so at(0) is midnight on 1 January 1970.
TimePoint at(std::int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }

TEST(HttpDate, ParsesTheThreeFormsAndWritesImfFixdate) {
  const auto expected = at(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  // An HTTP date has whole seconds only; the extra 999 ms must be dropped, not rounded up to
  // 08:49:38.
  EXPECT_EQ(httpDate(expected + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(httpDate(at(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Near misses matter as much as nonsense here: a zone other than GMT, a one-digit day, hour 25
  // and an unknown month must each be rejected.
  for (auto bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                   "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Foo 1994 08:49:37 GMT"})
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

TEST(Preconditions, Matrix) {
  ResourceState file{true, "\"v1\"", at(1000)};
  // Value-initialised, so it stands for a path with nothing there: If-Match "*" fails on it, while
  // If-None-Match "*" lets a PUT create it.
  ResourceState missing{};
  // One second either side of the file's time is the smallest step a header can express, so these
  // values test the exact boundary.
  const std::string same = httpDate(at(1000)), before = httpDate(at(999)), after = httpDate(at(1001));
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    ResourceState state;
    Precondition expected;
  } cases[] = {
      {"GET", {}, file, Precondition::proceed},
      {"GET", {{"If-Match", "\"v1\""}}, file, Precondition::proceed},
      {"GET", {{"If-Match", "\"v2\", \"v1\""}}, file, Precondition::proceed},
      {"GET", {{"If-Match", "W/\"v1\""}}, file, Precondition::failed},  // strong comparison
      {"GET", {{"If-Match", "\"v2\""}}, file, Precondition::failed},
      {"PUT", {{"If-Match", "*"}}, missing, Precondition::failed},
      {"PUT", {{"If-None-Match", "*"}}, missing, Precondition::proceed},
      {"PUT", {{"If-None-Match", "*"}}, file, Precondition::failed},
      {"GET", {{"If-None-Match", "W/\"v1\""}}, file, Precondition::notModified},  // weak
      {"HEAD", {{"If-None-Match", "\"v1\""}}, file, Precondition::notModified},
      {"GET", {{"If-None-Match", "\"v2\""}}, file, Precondition::proceed},
      {"GET", {{"If-Unmodified-Since", before}}, file, Precondition::failed},
      {"GET", {{"If-Unmodified-Since", same}}, file, Precondition::proceed},
      // If-Match wins over If-Unmodified-Since.
      {"GET", {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}}, file, Precondition::proceed},
      {"GET", {{"If-Modified-Since", same}}, file, Precondition::notModified},
      {"GET", {{"If-Modified-Since", before}}, file, Precondition::proceed},
      {"GET", {{"If-Modified-Since", "garbage"}}, file, Precondition::proceed},
      {"PUT", {{"If-Modified-Since", after}}, file, Precondition::proceed},  // GET/HEAD only
      // If-None-Match wins over If-Modified-Since.
      {"GET", {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}}, file, Precondition::proceed},
  };
  for (auto& c : cases) {
    net::Headers h;
    for (auto& [k, v] : c.headers) h.add(k, v);
    EXPECT_EQ(evaluatePreconditions(h, c.method, c.state), c.expected)
        << c.method << " " << (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
  }
}

TEST(Ranges, Matrix) {
  ResourceState file{true, "\"v1\"", at(1000)};
  using K = RangeChoice::Kind;
  // Both bounds are inclusive: with size 100, "bytes=-10" means 100 - 10 = 90 up to 99. Rows that
  // expect no partial answer leave first and last at 0.
  struct Case {
    std::string range, ifRange;
    std::uint64_t size;
    K kind;
    std::uint64_t first = 0, last = 0;
  } cases[] = {
      {"", "", 100, K::whole},
      {"bytes=0-9", "", 100, K::partial, 0, 9},
      {"bytes=90-", "", 100, K::partial, 90, 99},
      {"bytes=-10", "", 100, K::partial, 90, 99},
      {"bytes=-1000", "", 100, K::partial, 0, 99},
      {"bytes=50-5000", "", 100, K::partial, 50, 99},
      {"bytes=0-99999999999999999999999", "", 100, K::partial, 0, 99},
      {"bytes=100-", "", 100, K::unsatisfiable},
      {"bytes=99999999999999999999999-", "", 100, K::unsatisfiable},
      {"bytes=5-1", "", 100, K::unsatisfiable},
      {"bytes=-0", "", 100, K::unsatisfiable},
      {"bytes=0-0", "", 0, K::unsatisfiable},
      {"bytes=abc", "", 100, K::unsatisfiable},
      {"bytes=1-x", "", 100, K::unsatisfiable},
      {"bytes=0-1,5-6", "", 100, K::whole},  // several ranges: whole body
      {"items=0-1", "", 100, K::whole},      // unknown unit: ignored
      {"bytes=0-9", "\"v1\"", 100, K::partial, 0, 9},
      {"bytes=0-9", "\"v2\"", 100, K::whole},
      {"bytes=0-9", "W/\"v1\"", 100, K::whole},  // If-Range needs a strong match
      {"bytes=0-9", httpDate(at(1000)), 100, K::partial, 0, 9},
      {"bytes=0-9", httpDate(at(999)), 100, K::whole},
  };
  for (auto& c : cases) {
    net::Headers h;
    // An empty string in a row means the header is absent, not sent with an empty value.
    if (!c.range.empty()) h.add("Range", c.range);
    if (!c.ifRange.empty()) h.add("If-Range", c.ifRange);
    auto r = chooseRange(h, c.size, file);
    EXPECT_EQ(r.kind, c.kind) << c.range << " / " << c.ifRange;
    // Bounds count only for a partial answer; a wrong kind has already been reported by the check
    // above.
    if (r.kind == K::partial && c.kind == K::partial) {
      EXPECT_EQ(r.first, c.first) << c.range;
      EXPECT_EQ(r.last, c.last) << c.range;
    }
  }
}

}  // namespace
}  // namespace webdav
