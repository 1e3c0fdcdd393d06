// Pairing over Wi-Fi: the ticket shown in the QR code, POST /v1/pair, and the link check.
#include "engine/pairing.hpp"
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"

namespace ostrane {

namespace {

// Added to the system clock when a ticket is made, and compared with the same clock when a phone
// presents it.
constexpr auto wifiTicketLife = std::chrono::seconds(180);

// Strips white space from both ends only; spaces inside the text stay. The view shrinks in place
// and is copied once at the end, so text that is all white space gives an empty string.
std::string trimSpace(std::string_view s) {
  auto isSpace = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  // Unicode white space at either end (U+0085, U+00A0, U+2000-U+200A, U+2028/9, U+202F, U+205F,
  // U+3000) is trimmed as well.
  static const std::string_view wide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe2\x80\xa8", "\xe2\x80\xa9",
                                          "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xe1\x9a\x80"};
  // Different kinds of space can alternate, so passes repeat until one removes nothing. With
  // U+00A0, a space and U+3000 before "Anna", the first pass takes U+00A0 and then the space, the
  // second takes U+3000, and the third changes nothing and ends the loop.
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (auto w : wide) {
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
      }
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
      }
    }
    for (unsigned char c = 0x80; c <= 0x8a; ++c) {  // U+2000..U+200A
      // The final zero is needed because starts_with and ends_with take this array as a C string;
      // the match itself is three bytes long.
      const char sp[] = {'\xe2', '\x80', static_cast<char>(c), 0};
      if (s.starts_with(sp)) {
        s.remove_prefix(3);
        changed = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(3);
        changed = true;
      }
    }
    while (!s.empty() && isSpace(s.front())) {
      s.remove_prefix(1);
      changed = true;
    }
    while (!s.empty() && isSpace(s.back())) {
      s.remove_suffix(1);
      changed = true;
    }
  }
  return std::string(s);
}

}  // namespace

// On false the body must not be used. Only the name is trimmed, so a name made of spaces reaches
// the caller's validName check as an empty one; the ticket is compared exactly as sent.
awaitable<bool> decodePairRequest(ResponseWriter& w, Request& req, pairRequest& body) {
  std::vector<fieldRef> fields{{"Name", &body.name}, {"Ticket", &body.ticket}};
  if (!co_await decodeLimited(w, req, fields)) co_return false;
  body.name = trimSpace(body.name);
  co_return true;
}

awaitable<void> answerPairing(ResponseWriter& w, const std::string& id, const std::string& token) {
  jsonWriter j;
  j.beginObject().key("id").string(id).key("token").string(token).endObject();
  co_await jsonResponse(w, 200, j);
}

void pairingAdminRoutes(net::Router& r, application& app) {
  r.handle("POST", "/admin/ticket", [&app](Request&, ResponseWriter& w) -> awaitable<void> {
    jsonWriter j;
    {
      // The lock covers the new state and the JSON built from it, so expiry, generation and ticket
      // belong together. It is released before the co_await, since a suspended coroutine must not
      // keep a mutex that another thread might have to unlock.
      std::lock_guard lock(app.pairMu);
      // Each call replaces the previous ticket, which stops matching at once, and forgets the
      // device paired with it.
      app.pairGeneration++;
      app.pairedDevice.clear();
      app.pairToken = randomHex(24);
      app.pairExpires = std::chrono::system_clock::now() + wifiTicketLife;
      // Whole seconds since the Unix epoch, with the fraction dropped, so the reported time can be
      // up to a second before the real expiry.
      auto expires =
          std::chrono::duration_cast<std::chrono::seconds>(app.pairExpires.time_since_epoch()).count();
      j.beginObject()
          .key("expires")
          .number(expires)
          .key("generation")
          .unsignedNumber(app.pairGeneration)
          .key("ticket")
          .string(app.pairToken)
          .endObject();
    }
    co_await jsonResponse(w, 200, j);
  });
}

void pairingPhoneRoutes(net::Router& r, application& app) {
  r.handle("HEAD", "/v1/link",
           authorized(
               app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) -> awaitable<void> {
                 std::string key(req.headers.get("X-Ostrane-Pairing-Key"));
                 // The key is optional: without it the request only confirms that the device's
                 // authorization holds.
                 if (!key.empty()) {
                   auto bound = co_await net::offload([&] { return app.st.bindRecovery(device, key); });
                   if (!bound) {
                     co_await fail(w, bound.error());
                     co_return;
                   }
                 }
                 co_await w.send(200, "");
               }));

  r.handle("POST", "/v1/pair", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    pairRequest body;
    if (!co_await decodePairRequest(w, req, body)) co_return;
    if (!validName(body.name)) {
      co_await fail(w, errInvalid);
      co_return;
    }
    // These carry the outcome out of the offloaded block, so the answer is sent after pairMu is
    // released: a refused ticket first, then a store error, then success.
    std::optional<Error> failure;
    std::string id, token;
    bool ticketOk = false;
    // The registry rewrites devices.json: off the network threads, with pairMu held throughout.
    co_await net::offload([&] {
      // Checking and clearing the ticket under one lock means two phones presenting the same
      // ticket at once cannot both pair.
      std::lock_guard lock(app.pairMu);
      // The ticket is accepted up to and including the instant it expires.
      ticketOk = std::chrono::system_clock::now() <= app.pairExpires && !app.pairToken.empty() &&
                 sameSecret(body.ticket, app.pairToken);
      if (ticketOk) {
        std::string deviceId(req.headers.get("X-Device"));
        // A request that names a device turns on Wi-Fi for that existing record and gets its own
        // token back. The body's name is not used here, though it had to be valid.
        if (!deviceId.empty()) {
          std::string_view auth = req.headers.get("Authorization");
          if (auth.starts_with("Bearer ")) auth.remove_prefix(7);
          auto dev = app.st.enableWiFi(deviceId, std::string(auth));
          if (dev) {
            id = dev->id;
            token = std::string(auth);
          } else {
            failure = dev.error();
          }
        } else {
          auto paired = app.st.pair(body.name, false, std::string(req.headers.get("X-Ostrane-Pairing-Key")));
          if (paired) {
            id = paired->dev.id;
            token = paired->token;
          } else {
            failure = paired.error();
          }
        }
        // Success uses the ticket up; a store error leaves it usable until it expires. Once it is
        // cleared, the emptiness test above keeps an empty ticket from matching.
        if (!failure) {
          app.pairedDevice = id;
          app.pairToken.clear();
          app.pairExpires = {};
        }
      }
    });
    if (!ticketOk) {
      co_await errorResponse(w, 401, "配对码已失效，请在 Mac 生成新配对码");
    } else if (failure) {
      co_await fail(w, *failure);
    } else {
      co_await answerPairing(w, id, token);
    }
  });
}

}  // namespace ostrane
