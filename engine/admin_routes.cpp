// The admin API: routes the desktop application calls over loopback with its bearer token.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"

#include <array>

namespace ostrane {

namespace {

awaitable<void> stateAnswer(application& app, Request& req, ResponseWriter& w) {
  std::string revision(req.headers.get("X-Ostrane-Tasks"));
  bool wantDelta = req.headers.get("X-Ostrane-Task-Delta") == "1";
  // Answered on the network thread when the listing is at hand; only a list that must be read
  // from disk or encoded again goes to the blocking pool.
  Result<encodedListing> snap;
  if (auto ready = app.st.catalog.encodedAtHand("", revision, wantDelta)) snap = std::move(*ready);
  else snap = co_await net::offload([&] { return app.st.listing("", revision, wantDelta); });
  if (!snap) {
    co_await fail(w, snap.error());
    co_return;
  }
  w.header().set("X-Ostrane-Tasks", snap->revision);
  if (snap->delta) w.header().set("X-Ostrane-Task-Delta", "1");

  jsonWriter j;
  j.beginObject();
  j.key("devices").beginArray();
  for (auto& d : app.st.listDevices()) d.writeJson(j);
  j.endArray();
  app.drive.writeStateFields(j);
  app.journal->writeStateFields(j);
  {
    std::lock_guard lock(app.pairMu);
    if (!app.pairedDevice.empty()) {
      j.key("lastPairing")
          .beginObject()
          .key("device")
          .string(app.pairedDevice)
          .key("generation")
          .unsignedNumber(app.pairGeneration)
          .endObject();
    }
  }
  if (!snap->tasks) {
    j.endObject();
    co_await jsonResponse(w, 200, j);
    co_return;
  }
  // The kept list goes out as it is, between the envelope's text and its closing brace.
  j.key("tasks").raw("");
  j.endObject();
  std::string_view envelope = j.text();
  std::array<std::string_view, 3> pieces{envelope.substr(0, envelope.size() - 1), *snap->tasks, "}"};
  co_await jsonResponse(w, 200, pieces);
}

}  // namespace

net::Router adminRouter(application& app) {
  net::Router r;
  orviAdminRoutes(r, app);
  taskAdminRoutes(r, app);
  r.handle("GET", "/admin/state",
           [&app](Request& req, ResponseWriter& w) { return stateAnswer(app, req, w); });
  pairingAdminRoutes(r, app);
  usbAdminRoutes(r, app);
  finderCacheAdminRoutes(r, app);
  finderHistoryAdminRoutes(r, app);
  driveAdmin(r, app);
  r.handle("POST", "/admin/forget/{id}", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string id(req.param("id"));
    // The catalog lock may be held across a flushed destination write: wait for it off the
    // network threads, after the device lock is released.
    auto forgotten = co_await net::offload([&] {
      auto done = app.st.forget(id);
      if (done) app.orvi.drop(id);
      return done;
    });
    if (!forgotten) {
      co_await fail(w, forgotten.error());
      co_return;
    }
    app.drive.revoke(id, "");
    co_await jsonResponse(w, 200, "{}");
  });
  offerAdminRoutes(r, app);
  return r;
}

}  // namespace ostrane
