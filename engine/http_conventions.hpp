// How every engine route answers and fails: JSON answers, the error mapping, strict request
// decoding, the admin and phone wrappers and device authorization.
#pragma once

#include "engine/errors.hpp"
#include "engine/json.hpp"

#include <net/http.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace ostrane {

class store;

using net::Request;
using net::ResponseWriter;
template <class T>
using awaitable = net::awaitable<T>;

// The mark that the USB listener puts on every request.
inline constexpr std::string_view usbTransportKey = "usbTransport";
inline bool onUSB(const Request& req) { return req.mark(usbTransportKey); }

inline constexpr std::int64_t defaultBodyLimit = 16384;

// "application/json", the status, one compact value and a line feed.
awaitable<void> jsonResponse(ResponseWriter& w, int status, std::string_view encoded);
awaitable<void> jsonResponse(ResponseWriter& w, int status, jsonWriter& value);
// One JSON value given as consecutive pieces of its text (a kept task list inside its envelope):
// a large answer is written piece by piece, never copied into one text.
awaitable<void> jsonResponse(ResponseWriter& w, int status, std::span<const std::string_view> pieces);
// {"error": text} with a status (routes that answer a failure themselves).
awaitable<void> errorResponse(ResponseWriter& w, int status, std::string_view text);
// The fixed error's status and the whole text; anything else is logged and answered 500.
awaitable<void> fail(ResponseWriter& w, const Error& e);

// Strict body decoding: at most limit bytes, exactly one JSON value, keys matched without regard
// to case, no unknown keys. On failure answers 400 "无效的传输请求" and returns false.
awaitable<bool> decodeLimited(ResponseWriter& w, Request& req, std::span<const fieldRef> fields,
                              std::int64_t limit = defaultBodyLimit);
// The same for a body that is not one record (a list, a map): the parsed value.
awaitable<std::optional<nlohmann::json>> decodeLimitedValue(ResponseWriter& w, Request& req,
                                                            std::int64_t limit = defaultBodyLimit);

// A decimal number with an optional sign, leading zeros allowed ("007" is 7), as the offsets of
// the transfer headers and queries are written.
std::optional<std::int64_t> parseDecimal(std::string_view s);

// 200 with a record's JSON, or the failure through fail.
template <class T>
awaitable<void> answerRecord(ResponseWriter& w, const Result<T>& r) {
  if (!r) {
    co_await fail(w, r.error());
    co_return;
  }
  jsonWriter j;
  r->writeJson(j);
  co_await jsonResponse(w, 200, j);
}

// Admin wrapper: "Cache-Control: no-store", then the exact bearer check (bare 401 on mismatch).
net::Handler adminWrapper(std::string adminToken, net::Handler router);
// Phone wrapper: "Cache-Control: no-store", then the router.
net::Handler phoneWrapper(net::Handler router);

using phoneHandler = std::function<awaitable<void>(Request&, ResponseWriter&, const std::string& device)>;
// Authenticates the device by X-Device and its bearer token (401 "配对已失效，请重新配对").
net::Handler authorized(store& st, phoneHandler handler);
// The transport a request stamps on its device: "usb", "wifi" or empty (paths other than the
// task listing and the drive long poll).
std::string requestTransport(const Request& req);

}  // namespace ostrane
