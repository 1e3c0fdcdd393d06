// HTTP dates, conditional requests and byte ranges for the handler's GET, HEAD and PUT.
#pragma once

#include "net/http.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav {

using TimePoint = std::chrono::system_clock::time_point;

// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(TimePoint t);
// Any of the three HTTP/1.1 date forms: IMF-fixdate, RFC 850 and asctime.
std::optional<TimePoint> parseHttpDate(std::string_view text);

// Entity tags as sent, with quotes and an optional "W/".
bool strongMatch(std::string_view a, std::string_view b);
bool weakMatch(std::string_view a, std::string_view b);
// Splits an If-Match / If-None-Match value into tags ("*" stays as "*"); nullopt if malformed.
std::optional<std::vector<std::string>> parseEtagList(std::string_view value);

struct ResourceState {
  bool exists = false;
  std::string etag;  // when it exists
  TimePoint modified{};
};

enum class Precondition { proceed, notModified, failed };

// RFC 9110 section 13.2.2 order: If-Match, else If-Unmodified-Since; then If-None-Match, else
// If-Modified-Since (GET and HEAD only). notModified only for GET and HEAD.
Precondition evaluatePreconditions(const net::Headers& headers, std::string_view method,
                                   const ResourceState& state);

struct RangeChoice {
  enum Kind { whole, partial, unsatisfiable } kind = whole;
  std::uint64_t first = 0;  // partial: first and last byte, inclusive
  std::uint64_t last = 0;
};

// Range with If-Range for a GET or HEAD of a size-byte resource. Several ranges are answered
// with the whole body; a malformed "bytes=" set or a range past the end is unsatisfiable.
RangeChoice chooseRange(const net::Headers& headers, std::uint64_t size, const ResourceState& state);

}  // namespace webdav
