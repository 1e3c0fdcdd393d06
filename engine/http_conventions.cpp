#include "engine/http_conventions.hpp"

#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <iostream>
#include <limits>

namespace ostrane {

awaitable<void> jsonResponse(ResponseWriter& w, int status, std::string_view encoded) {
  w.header().set("Content-Type", "application/json");
  std::string body(encoded);
  if (body.empty() || body.back() != '\n') body += '\n';
  co_await w.send(status, body);
}

awaitable<void> jsonResponse(ResponseWriter& w, int status, jsonWriter& value) {
  co_await jsonResponse(w, status, value.text());
}

awaitable<void> jsonResponse(ResponseWriter& w, int status, std::span<const std::string_view> pieces) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  if (total <= 64 * 1024) {
    std::string body;
    body.reserve(total + 1);
    for (auto piece : pieces) body.append(piece);
    co_await jsonResponse(w, status, body);
    co_return;
  }
  // Each copy of a text of megabytes into fresh memory costs more than the write itself.
  const bool endsLine = !pieces.empty() && !pieces.back().empty() && pieces.back().back() == '\n';
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(total + (endsLine ? 0 : 1)));
  if (co_await w.writeHead(status)) co_return;
  for (auto piece : pieces) {
    if (piece.empty()) continue;
    if (co_await w.write(piece)) co_return;
  }
  if (!endsLine) co_await w.write("\n");
}

awaitable<void> errorResponse(ResponseWriter& w, int status, std::string_view text) {
  jsonWriter j;
  j.beginObject().key("error").string(text).endObject();
  co_await jsonResponse(w, status, j);
}

awaitable<void> fail(ResponseWriter& w, const Error& e) {
  int status = statusOf(e);
  if (status == 500) {
    std::cerr << e.text << "\n";
    co_await errorResponse(w, 500, internalErrorText);
    co_return;
  }
  co_await errorResponse(w, status, e.text);
}

awaitable<std::optional<nlohmann::json>> decodeLimitedValue(ResponseWriter& w, Request& req,
                                                            std::int64_t limit) {
  auto body = co_await net::readAll(req, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  if (body) {
    if (auto value = parseOne(*body)) co_return std::move(*value);
  }
  co_await fail(w, errInvalid);
  co_return std::nullopt;
}

awaitable<bool> decodeLimited(ResponseWriter& w, Request& req, std::span<const fieldRef> fields,
                              std::int64_t limit) {
  auto body = co_await net::readAll(req, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
  bool ok = false;
  if (body) {
    if (auto value = parseOne(*body)) ok = value->is_null() || decodeFields(*value, fields, true).has_value();
  }
  if (!ok) co_await fail(w, errInvalid);
  co_return ok;
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, 10);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == max + 1 ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
}

net::Handler adminWrapper(std::string adminToken, net::Handler router) {
  return [expected = "Bearer " + adminToken, router = std::move(router)](
             Request& req, ResponseWriter& w) -> awaitable<void> {
    w.header().set("Cache-Control", "no-store");
    if (!sameSecret(req.headers.get("Authorization"), expected)) {
      co_await w.send(401, "");
      co_return;
    }
    co_await router(req, w);
  };
}

net::Handler phoneWrapper(net::Handler router) {
  return [router = std::move(router)](Request& req, ResponseWriter& w) -> awaitable<void> {
    w.header().set("Cache-Control", "no-store");
    co_await router(req, w);
  };
}

namespace {
bool isLoopbackPeer(std::string_view remote) {
  std::string host;
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(remote.substr(1, close - 1));
  } else {
    auto colon = remote.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(remote.substr(0, colon));
  }
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}
}  // namespace

std::string requestTransport(const Request& req) {
  if (req.path != "/v1/tasks" && req.path != "/v1/drive/next") return "";
  if (onUSB(req)) return "usb";
  if (isLoopbackPeer(req.remoteAddress) && req.headers.get("X-Ostrane-Transport") != "wifi") return "usb";
  return "wifi";
}

net::Handler authorized(store& st, phoneHandler handler) {
  return [&st, handler = std::move(handler)](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string id(req.headers.get("X-Device"));
    std::string_view auth = req.headers.get("Authorization");
    constexpr std::string_view prefix = "Bearer ";
    bool ok = auth.starts_with(prefix) &&
              st.authenticate(id, std::string(auth.substr(prefix.size())), requestTransport(req), onUSB(req));
    if (!ok) {
      co_await errorResponse(w, 401, "配对已失效，请重新配对");
      co_return;
    }
    co_await handler(req, w, id);
  };
}

}  // namespace ostrane
