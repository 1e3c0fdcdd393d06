// The admin's offer routes: one Mac file, or a batch of them, handed to a paired phone.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/offers.hpp"

namespace ostrane {

void offerAdminRoutes(net::Router& r, application& app) {
  r.handle("POST", "/admin/offer", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string device, path;
    const fieldRef fields[] = {{"Device", &device}, {"Path", &path}};
    if (!co_await decodeLimited(w, req, fields)) co_return;
    // Copying and hashing a whole file: never on a network thread.
    auto t = co_await net::offload([&] { return offer(app.st, device, path); });
    co_await answerRecord(w, t);
  });

  r.handle("POST", "/admin/offer-batch", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string device;
    std::vector<std::string> paths;
    const fieldRef fields[] = {{"Device", &device}, {"Paths", &paths}};
    if (!co_await decodeLimited(w, req, fields, offerBatchLimit)) co_return;
    auto tasks = co_await net::offload([&] { return offerBatch(app.st, device, paths); });
    if (!tasks) {
      co_await fail(w, tasks.error());
      co_return;
    }
    jsonWriter j;
    j.beginArray();
    for (const auto& t : *tasks) t.writeJson(j);
    j.endArray();
    co_await jsonResponse(w, 200, j);
  });
}

}  // namespace ostrane
