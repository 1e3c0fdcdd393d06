/*
 * Formats and parses HTTP dates, compares entity tags, and uses both to decide whether a request
 * goes ahead and which bytes it is answered with. The small readers shorten a string_view from the
 * front as they match, so a chain of them joined by && describes a whole format and stops at the
 * first mismatch. Dates are compared in whole seconds, because an HTTP date carries no fraction.
 * The two decision functions do not call each other and keep no state; the caller passes in the
 * resource's tag and time.
 */
#include "webdav/conditions.hpp"

#include <array>
#include <charconv>
#include <ctime>

namespace webdav {

namespace {
constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                    "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Reads exactly n digits.
bool digits(std::string_view& s, std::size_t n, int& out) {
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  // The view moves on only once all n digits are read. After a failure it is unchanged, though out
  // may hold a partial value.
  s.remove_prefix(n);
  return true;
}

bool literal(std::string_view& s, std::string_view lit) {
  if (s.substr(0, lit.size()) != lit) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool month(std::string_view& s, int& out) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (literal(s, kMonths[i])) {
      // The index is zero-based, as tm_mon expects: Nov gives 10.
      out = static_cast<int>(i);
      return true;
    }
  return false;
}

bool clock(std::string_view& s, std::tm& tm) {
  return digits(s, 2, tm.tm_hour) && literal(s, ":") && digits(s, 2, tm.tm_min) && literal(s, ":") &&
         digits(s, 2, tm.tm_sec);
}

std::optional<TimePoint> finish(std::tm& tm) {
  // Second 60 is let through for leap seconds; timegm carries it over, so 23:59:60 becomes
  // midnight of the next day.
  if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60 || tm.tm_mday < 1 || tm.tm_mday > 31)
    return std::nullopt;
  auto t = timegm(&tm);
  if (t == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

std::int64_t seconds(TimePoint t) {
  // floor rounds down before the epoch too: half a second before it gives -1, where a plain cast
  // would give 0.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::string_view opaque(std::string_view tag) {
  if (tag.substr(0, 2) == "W/") tag.remove_prefix(2);
  return tag;
}

bool matchesAny(std::string_view value, const ResourceState& state, bool weak) {
  auto tags = parseEtagList(value);
  // A malformed list matches nothing, so a bad If-Match fails the request while a bad
  // If-None-Match does not hold it back.
  if (!tags) return false;
  for (auto& t : *tags) {
    if (t == "*") return state.exists;
    if (state.exists && (weak ? weakMatch(t, state.etag) : strongMatch(t, state.etag))) return true;
  }
  return false;
}

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is not a digit, so "12x" is refused here. On
  // overflow it still consumes all the digits, which lets an oversized number reach the next line
  // and saturate; chooseRange then cuts it to the file size or finds it past the end.
  if (p != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return UINT64_MAX;
  if (ec != std::errc()) return std::nullopt;
  return v;
}
}  // namespace

std::string httpDate(TimePoint t) {
  auto secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // The table entries view string literals, so data() ends in the NUL that %s needs. Fixed tables
  // also keep the names English whatever the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<TimePoint> parseHttpDate(std::string_view s) {
  s = trim(s);
  std::tm tm{};
  int year = 0;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  for (auto d : kDays) {
    // Each attempt starts from a fresh copy, since a failed chain leaves r partly consumed. The
    // weekday only has to be a known name; it is not compared with the date.
    std::string_view r = s;
    if (literal(r, d) && literal(r, ", ") && digits(r, 2, tm.tm_mday) && literal(r, " ") &&
        month(r, tm.tm_mon) && literal(r, " ") && digits(r, 4, year) && literal(r, " ") && clock(r, tm) &&
        literal(r, " GMT") && r.empty()) {
      tm.tm_year = year - 1900;
      return finish(tm);
    }
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
  for (auto d : kLongDays) {
    std::string_view r = s;
    if (literal(r, d) && literal(r, ", ") && digits(r, 2, tm.tm_mday) && literal(r, "-") &&
        month(r, tm.tm_mon) && literal(r, "-") && digits(r, 2, year) && literal(r, " ") && clock(r, tm) &&
        literal(r, " GMT") && r.empty()) {
      // Two-digit years more than 50 years ahead are taken as the past century.
      std::time_t now = std::time(nullptr);
      std::tm nowTm{};
      gmtime_r(&now, &nowTm);
      // The two digits are first put in the current century. In 2024, 94 gives 2094, which is past
      // 2074 and becomes 1994, while 30 stays 2030.
      int full = (nowTm.tm_year + 1900) / 100 * 100 + year;
      if (full > nowTm.tm_year + 1900 + 50) full -= 100;
      tm.tm_year = full - 1900;
      return finish(tm);
    }
  }
  // asctime: Sun Nov  6 08:49:37 1994
  for (auto d : kDays) {
    std::string_view r = s;
    if (!(literal(r, d) && literal(r, " ") && month(r, tm.tm_mon) && literal(r, " "))) continue;
    // asctime pads a one-digit day with a second space: "Nov  6" takes this branch and reads one
    // digit, "Nov 16" reads two.
    if (literal(r, " ")) {
      if (!digits(r, 1, tm.tm_mday)) continue;
    } else if (!digits(r, 2, tm.tm_mday)) {
      continue;
    }
    if (literal(r, " ") && clock(r, tm) && literal(r, " ") && digits(r, 4, year) && r.empty()) {
      tm.tm_year = year - 1900;
      return finish(tm);
    }
  }
  return std::nullopt;
}

bool strongMatch(std::string_view a, std::string_view b) {
  // A weak tag fails here even against itself: W/"x" and W/"x" match only under weakMatch.
  return a.substr(0, 2) != "W/" && b.substr(0, 2) != "W/" && a == b;
}

bool weakMatch(std::string_view a, std::string_view b) { return opaque(a) == opaque(b); }

std::optional<std::vector<std::string>> parseEtagList(std::string_view value) {
  std::vector<std::string> out;
  value = trim(value);
  if (value == "*") return std::vector<std::string>{"*"};
  while (!value.empty()) {
    std::size_t start = value.substr(0, 2) == "W/" ? 2 : 0;
    // The size check comes first because a value of just W/ has no character at start.
    if (value.size() <= start || value[start] != '"') return std::nullopt;
    // Searching for the closing quote, not for a comma, keeps a tag such as "a,b" in one piece.
    auto close = value.find('"', start + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(value.substr(0, close + 1));
    value = trim(value.substr(close + 1));
    if (value.empty()) break;
    if (value.front() != ',') return std::nullopt;
    value = trim(value.substr(1));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Precondition evaluatePreconditions(const net::Headers& headers, std::string_view method,
                                   const ResourceState& state) {
  bool read = method == "GET" || method == "HEAD";
  if (auto im = headers.find("If-Match")) {
    if (!matchesAny(*im, state, false)) return Precondition::failed;
  } else if (auto ius = headers.find("If-Unmodified-Since")) {
    auto date = parseHttpDate(*ius);
    // A missing resource or an unreadable date leaves this condition without effect. A file
    // changed at 10.7 s still counts as unmodified since second 10.
    if (date && state.exists && seconds(state.modified) > seconds(*date)) return Precondition::failed;
  }
  if (auto inm = headers.find("If-None-Match")) {
    // For a PUT a match means failure, so If-None-Match: * lets a client create a file without
    // overwriting an existing one.
    if (matchesAny(*inm, state, true)) return read ? Precondition::notModified : Precondition::failed;
  } else if (auto ims = headers.find("If-Modified-Since"); ims && read && state.exists) {
    auto date = parseHttpDate(*ims);
    if (date && seconds(state.modified) <= seconds(*date)) return Precondition::notModified;
  }
  return Precondition::proceed;
}

RangeChoice chooseRange(const net::Headers& headers, std::uint64_t size, const ResourceState& state) {
  auto range = headers.find("Range");
  if (!range) return {};
  if (auto ifRange = headers.find("If-Range")) {
    auto v = trim(*ifRange);
    if (v.substr(0, 1) == "\"" || v.substr(0, 2) == "W/") {
      // When the tag differs, the client's partial copy belongs to other content, so it gets the
      // whole body. A weak tag always ends here too.
      if (!strongMatch(v, state.etag)) return {};
    } else {
      auto date = parseHttpDate(v);
      // The date must be equal, not merely later, because it serves as a validator for one exact
      // version.
      if (!date || seconds(*date) != seconds(state.modified)) return {};
    }
  }
  auto spec = trim(*range);
  if (spec.substr(0, 6) != "bytes=") return {};  // another unit: ignored
  spec.remove_prefix(6);
  if (spec.find(',') != std::string_view::npos) {
    // Several ranges get the whole body, provided each of them is well formed.
    std::string_view rest = spec;
    while (!rest.empty()) {
      auto part = trim(rest.substr(0, rest.find(',')));
      rest = rest.find(',') == std::string_view::npos ? std::string_view{} : rest.substr(rest.find(',') + 1);
      auto dash = part.find('-');
      // A part needs a dash with something beside it. An empty element, as in 0-1,,5-6, makes the
      // whole set unsatisfiable.
      if (dash == std::string_view::npos || part == "-") return {RangeChoice::unsatisfiable};
    }
    return {};
  }
  spec = trim(spec);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {RangeChoice::unsatisfiable};
  auto a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    auto n = number(b);
    if (!n || *n == 0 || size == 0) return {RangeChoice::unsatisfiable};
    // A suffix range counts from the end: -500 of 2000 bytes gives 1500 to 1999. A suffix longer
    // than the file is cut to its size and starts at 0. The check above keeps size - 1 from
    // wrapping on an empty file.
    std::uint64_t len = std::min(*n, size);
    return {RangeChoice::partial, size - len, size - 1};
  }
  auto first = number(a);
  if (!first) return {RangeChoice::unsatisfiable};
  // This end stands for an open range such as 500-. The 0 for an empty file is never returned,
  // because every first is then past the end.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    auto l = number(b);
    if (!l || *l < *first) return {RangeChoice::unsatisfiable};
    // An end beyond the file is cut, so 500-9999 of 2000 bytes gives 500 to 1999.
    last = std::min(*l, last);
  }
  // With this check passed, first <= last < size holds for the returned range.
  if (*first >= size) return {RangeChoice::unsatisfiable};
  return {RangeChoice::partial, *first, last};
}

}  // namespace webdav
