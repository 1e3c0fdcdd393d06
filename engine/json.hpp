// The engine's JSON. Writing: one compact value, record fields in declared order, map keys in
// ascending byte order, "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped, invalid UTF-8
// as U+FFFD, times as RFC 3339 in the local zone with nanoseconds (trailing zeros dropped, "Z" at
// offset 0), bytes as standard Base64. Reading goes through nlohmann::json with record helpers.
#pragma once

#include "engine/errors.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrane {

using sysTime = std::chrono::system_clock::time_point;

class jsonWriter {
 public:
  jsonWriter& beginObject();
  jsonWriter& endObject();
  jsonWriter& beginArray();
  jsonWriter& endArray();
  jsonWriter& key(std::string_view k);
  jsonWriter& string(std::string_view s);
  jsonWriter& number(std::int64_t n);
  jsonWriter& unsignedNumber(std::uint64_t n);
  jsonWriter& boolean(bool b);
  jsonWriter& null();
  jsonWriter& time(sysTime t);
  jsonWriter& bytes(std::string_view raw);
  // Inserts an already encoded JSON value.
  jsonWriter& raw(std::string_view encoded);
  // The text so far; finish() adds the trailing line feed.
  const std::string& text() const { return out_; }
  std::string finish() { return out_ + "\n"; }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
};

// Length of the UTF-8 sequence starting at s[i] (its code point in *cp), or 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates, code points above U+10FFFF and cut
// sequences included).
std::size_t utf8SequenceAt(std::string_view s, std::size_t i, char32_t* cp);

// Encodes a text as a JSON string literal (quotes included) with the engine's escaping.
std::string jsonQuote(std::string_view s);
// RFC 3339 text of a time in the local zone, nanoseconds with trailing zeros dropped.
std::string rfc3339(sysTime t);
// Parses RFC 3339 (with or without fraction, "Z" or an offset).
std::optional<sysTime> parseRfc3339(std::string_view s);
std::string base64Encode(std::string_view raw);
std::optional<std::string> base64Decode(std::string_view text);

// A record's field for reading: its JSON name and where the value goes.
struct fieldRef {
  std::string_view name;
  std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*, sysTime*, std::vector<std::string>*,
               nlohmann::json*>
      target;
};

// Fills fields from a JSON object. Keys match names exactly first, else without regard to ASCII
// case. strict: an unknown key or any value of the wrong type fails; JSON null leaves a field as
// it is. Not strict (files): unknown keys are ignored, wrong types still fail.
Status decodeFields(const nlohmann::json& obj, std::span<const fieldRef> fields, bool strict);

// Arrays and objects nested deeper than this are refused: copying, writing and comparing a
// decoded value recurse once per level.
inline constexpr std::size_t jsonDepthLimit = 64;

// Parses exactly one JSON value, nested at most jsonDepthLimit deep; only white space may
// follow it.
Result<nlohmann::json> parseOne(std::string_view text);

}  // namespace ostrane
