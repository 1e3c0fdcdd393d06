#include "engine/json.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace ostrane {

std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t c;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, c = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, c = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return len;
}

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Control characters and the three characters that matter inside HTML.
          if (b < 0x20 || b == '<' || b == '>' || b == '&') {
            out += "\\u00";
            out += hexDigits[b >> 4];
            out += hexDigits[b & 0xf];
          } else {
            // A run of characters that need no escape goes in at once.
            std::size_t end = i + 1;
            while (end < s.size()) {
              const auto c = static_cast<unsigned char>(s[end]);
              if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') break;
              ++end;
            }
            out.append(s.data() + i, end - i);
            i = end;
            continue;
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8SequenceAt(s, i, &cp);
    if (n == 0) {
      // Each byte that does not start a valid sequence stands for one replacement character.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(long long y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool digitsAt(std::string_view s, std::size_t pos, std::size_t n, int* value) {
  if (s.size() < pos + n) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

// Stores one non-null JSON value into a field; false when its JSON type does not fit.
bool storeField(const fieldRef& field, const nlohmann::json& v) {
  return std::visit(overloaded{
                        [&](std::string* p) {
                          if (!v.is_string()) return false;
                          *p = v.get<std::string>();
                          return true;
                        },
                        [&](std::int64_t* p) {
                          if (v.is_number_unsigned()) {
                            const auto u = v.get<std::uint64_t>();
                            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                              return false;
                            *p = static_cast<std::int64_t>(u);
                            return true;
                          }
                          if (!v.is_number_integer()) return false;
                          *p = v.get<std::int64_t>();
                          return true;
                        },
                        [&](std::uint64_t* p) {
                          if (v.is_number_unsigned()) {
                            *p = v.get<std::uint64_t>();
                            return true;
                          }
                          if (!v.is_number_integer() || v.get<std::int64_t>() < 0) return false;
                          *p = static_cast<std::uint64_t>(v.get<std::int64_t>());
                          return true;
                        },
                        [&](bool* p) {
                          if (!v.is_boolean()) return false;
                          *p = v.get<bool>();
                          return true;
                        },
                        [&](sysTime* p) {
                          if (!v.is_string()) return false;
                          const auto t = parseRfc3339(v.get_ref<const std::string&>());
                          if (!t) return false;
                          *p = *t;
                          return true;
                        },
                        [&](std::vector<std::string>* p) {
                          if (!v.is_array()) return false;
                          std::vector<std::string> items;
                          items.reserve(v.size());
                          for (const auto& item : v) {
                            if (!item.is_string()) return false;
                            items.push_back(item.get<std::string>());
                          }
                          *p = std::move(items);
                          return true;
                        },
                        [&](nlohmann::json* p) {
                          *p = v;
                          return true;
                        },
                    },
                    field.target);
}

}  // namespace

// ---- writer ----

void jsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

jsonWriter& jsonWriter::beginObject() {
  separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

jsonWriter& jsonWriter::endObject() {
  out_ += '}';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

jsonWriter& jsonWriter::beginArray() {
  separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

jsonWriter& jsonWriter::endArray() {
  out_ += ']';
  if (!first_.empty()) first_.pop_back();
  return *this;
}

jsonWriter& jsonWriter::key(std::string_view k) {
  separate();
  appendQuoted(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

jsonWriter& jsonWriter::string(std::string_view s) {
  separate();
  appendQuoted(out_, s);
  return *this;
}

jsonWriter& jsonWriter::number(std::int64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

jsonWriter& jsonWriter::unsignedNumber(std::uint64_t n) {
  separate();
  out_ += std::to_string(n);
  return *this;
}

jsonWriter& jsonWriter::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
  return *this;
}

jsonWriter& jsonWriter::null() {
  separate();
  out_ += "null";
  return *this;
}

jsonWriter& jsonWriter::time(sysTime t) {
  separate();
  out_ += '"';
  out_ += rfc3339(t);
  out_ += '"';
  return *this;
}

jsonWriter& jsonWriter::bytes(std::string_view raw) {
  separate();
  out_ += '"';
  out_ += base64Encode(raw);
  out_ += '"';
  return *this;
}

jsonWriter& jsonWriter::raw(std::string_view encoded) {
  separate();
  out_.append(encoded);
  return *this;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

// ---- time ----

std::string rfc3339(sysTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);

  // Digits are placed by hand: state answers format a time per device on every poll.
  auto digits = [](std::string& o, long long v, int width) {
    char d[24];
    int n = 0;
    do {
      d[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0 || n < width);
    while (n > 0) o += d[--n];
  };
  std::string out;
  out.reserve(40);
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year >= 0 && year <= 9999) {
    digits(out, year, 4);
  } else {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld", year);
    out += buf;
  }
  out += '-';
  digits(out, tm.tm_mon + 1, 2);
  out += '-';
  digits(out, tm.tm_mday, 2);
  out += 'T';
  digits(out, tm.tm_hour, 2);
  out += ':';
  digits(out, tm.tm_min, 2);
  out += ':';
  digits(out, tm.tm_sec, 2);
  if (frac != 0) {
    std::string f;
    digits(f, frac, 9);
    while (f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    out += off < 0 ? '-' : '+';
    digits(out, a / 3600, 2);
    out += ':';
    digits(out, (a / 60) % 60, 2);
  }
  return out;
}

std::optional<sysTime> parseRfc3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)
  int year, month, day, hour, minute, second;
  if (!digitsAt(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, &month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, &day) || s[10] != 'T' || !digitsAt(s, 11, 2, &hour) || s[13] != ':' ||
      !digitsAt(s, 14, 2, &minute) || s[16] != ':' || !digitsAt(s, 17, 2, &second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;

  std::size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0 || n > 9) return std::nullopt;
    for (std::size_t k = n; k < 9; ++k) nanos *= 10;
  }
  if (pos >= s.size()) return std::nullopt;
  long long offset = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, &oh) || s.size() < pos + 6 || s[pos + 3] != ':' ||
        !digitsAt(s, pos + 4, 2, &om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const long long secs =
      daysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second - offset;
  using namespace std::chrono;
  // The clock counts nanoseconds in 64 bits (about 292 years either side of 1970): a time it
  // cannot hold is no time of ours, and converting it would overflow.
  constexpr long long limit = duration_cast<seconds>(sysTime::duration::max()).count() - 1;
  if (secs < -limit || secs > limit) return std::nullopt;
  return sysTime(duration_cast<sysTime::duration>(seconds(secs) + nanoseconds(nanos)));
}

// ---- Base64 ----

std::string base64Encode(std::string_view raw) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((raw.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(raw[i]) << 16 |
                       static_cast<unsigned char>(raw[i + 1]) << 8 | static_cast<unsigned char>(raw[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = raw.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(raw[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Line breaks are skipped, as PEM-style and wrapped texts carry them; everything else must be
  // the standard alphabet with correct padding.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int pad = 0;
    if (last && clean[i + 3] == '=') pad = clean[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const int d = base64Value(clean[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | static_cast<unsigned>(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// ---- reading ----

Status decodeFields(const nlohmann::json& obj, std::span<const fieldRef> fields, bool strict) {
  if (!obj.is_object()) return fail(errInvalid);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    const nlohmann::json& v = it.value();
    const fieldRef* match = nullptr;
    for (const auto& f : fields) {
      if (f.name == k) {
        match = &f;
        break;
      }
    }
    if (!match) {
      for (const auto& f : fields) {
        if (equalFoldAscii(f.name, k)) {
          match = &f;
          break;
        }
      }
    }
    if (!match) {
      if (strict) return fail(errInvalid);
      continue;
    }
    if (v.is_null()) continue;
    if (!storeField(*match, v)) return fail(errInvalid);
  }
  return {};
}

namespace {

// True when no array or object in the text opens more than limit levels deep. Brackets inside
// strings do not count; the text need not be valid JSON (the parser judges that).
bool nestedAtMost(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

Result<nlohmann::json> parseOne(std::string_view text) {
  // The parser itself refuses an empty text and anything but white space after the value. It
  // would skip a leading byte order mark, which is not JSON white space: refused here.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(errInvalid);
  if (!nestedAtMost(text, jsonDepthLimit)) return fail(errInvalid);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(errInvalid);
  return j;
}

}  // namespace ostrane
