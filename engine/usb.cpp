// Pairing over the USB cable: short-lived tickets that the desktop application hands to the phone
// through adb, redeemed on the USB listener only.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/pairing.hpp"
#include "engine/store_files.hpp"

namespace ostrane {

namespace {
// The deadline is exclusive at both ends of a ticket's life: one issued at second 0 is refused,
// and swept, from second 30 on.
constexpr auto usbTicketLife = std::chrono::seconds(30);
constexpr std::size_t maxUsbTickets = 64;
}  // namespace

void usbAdminRoutes(net::Router& r, application& app) {
  r.handle("POST", "/admin/usb-ticket", [&app](Request&, ResponseWriter& w) -> awaitable<void> {
    // Stays empty when the table is full; that is how the refusal is told after the lock is
    // released, so no response is awaited with pairMu held.
    std::string ticket;
    {
      std::lock_guard lock(app.pairMu);
      auto now = std::chrono::system_clock::now();
      // Sweeping before the size check makes the limit count live tickets only: with 64 unexpired
      // ones the next request gets 429.
      std::erase_if(app.usbTickets, [&](auto& t) { return t.second <= now; });
      if (app.usbTickets.size() < maxUsbTickets) {
        ticket = randomHex(32);
        app.usbTickets[ticket] = now + usbTicketLife;
      }
    }
    if (ticket.empty()) {
      co_await errorResponse(w, 429, "USB 正在连接，请稍后重试");
      co_return;
    }
    jsonWriter j;
    j.beginObject().key("ticket").string(ticket).endObject();
    co_await jsonResponse(w, 200, j);
  });
}

void usbPhoneRoutes(net::Router& r, application& app) {
  r.handle("POST", "/v1/usb/connect", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    if (!onUSB(req)) {
      co_await net::notFound(w);
      co_return;
    }
    pairRequest body;
    if (!co_await decodePairRequest(w, req, body)) co_return;
    if (!validName(body.name) || !tokenPattern(body.ticket)) {
      co_await fail(w, errInvalid);
      co_return;
    }
    std::optional<Error> failure;
    std::string id, token;
    bool ticketOk = false;
    // The registry rewrites devices.json: off the network threads, with pairMu held throughout.
    co_await net::offload([&] {
      std::lock_guard lock(app.pairMu);
      auto now = std::chrono::system_clock::now();
      auto it = app.usbTickets.end();
      // No early exit on a match, so the number of comparisons does not depend on where the ticket
      // sits.
      for (auto t = app.usbTickets.begin(); t != app.usbTickets.end(); ++t)
        if (sameSecret(t->first, body.ticket)) it = t;
      // Expiry is checked here too, because the sweep runs only when a ticket is issued.
      ticketOk = it != app.usbTickets.end() && now < it->second;
      if (ticketOk) {
        auto paired = app.st.pair(body.name, true, std::string(req.headers.get("X-Ostrane-Pairing-Key")));
        if (paired) {
          id = paired->dev.id;
          token = paired->token;
          // Spent only once pairing succeeded: after a failure the phone may retry until the
          // deadline. Lookup and erase share one lock, so two simultaneous requests cannot both
          // redeem a ticket.
          app.usbTickets.erase(it);
        } else {
          failure = paired.error();
        }
      }
    });
    if (!ticketOk) co_await errorResponse(w, 401, "USB 连接已超时，请重新检测");
    else if (failure) co_await fail(w, *failure);
    else co_await answerPairing(w, id, token);
  });
}

}  // namespace ostrane
