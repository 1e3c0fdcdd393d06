// The phone catalog routes: the phone's updates on the phone listener, the catalog and copy
// requests on the admin listener.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/orvi.hpp"

namespace ostrane {

namespace {

// Writes the requests as one JSON array in the order given; with none pending the body is still an
// array, just empty. Both parameters are references, so the caller must keep them alive until this
// coroutine has finished, which the update route does by awaiting it.
awaitable<void> answerRequests(ResponseWriter& w, const std::vector<orviRequest>& requests) {
  jsonWriter j;
  j.beginArray();
  for (const auto& r : requests) r.writeJson(j);
  j.endArray();
  co_await jsonResponse(w, 200, j);
}

// Serves both admin copy routes: an empty destination asks for a plain copy, a non-empty one is
// recorded for the new request. The destination is taken by value because the plain route returns
// this coroutine without awaiting it, and a reference to its temporary string would dangle.
awaitable<void> copyRequest(application& app, Request& req, ResponseWriter& w, std::string destination) {
  const std::string device(req.param("id"));
  const std::string file(req.param("file"));
  // Recording a destination writes and flushes a file under the catalog lock: off the network threads.
  auto r = co_await net::offload([&] {
    // The callback runs while the catalog lock is held, so it must not call back into app.orvi:
    // the mutex is not recursive.
    return app.orvi.request(device, file, destination, [&](const std::string& id, const std::string& path) {
      return app.st.setDestination(id, device, path);
    });
  });
  co_await answerRecord(w, r);
}

}  // namespace

void orviPhoneRoutes(net::Router& r, application& app) {
  r.handle("POST", "/v1/orvi",
           authorized(
               app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) -> awaitable<void> {
                 auto body = co_await decodeLimitedValue(w, req, orviUpdateLimit);
                 if (!body) co_return;
                 // The shape is checked before the catalog is touched, so a malformed update
                 // leaves the device's session as it was.
                 auto u = parseOrviUpdate(*body);
                 if (!u) {
                   co_await fail(w, u.error());
                   co_return;
                 }
                 auto pending = co_await net::offload([&] {
                   return app.orvi.update(device, *u, [&app](const std::string& id, const std::string& text) {
                     return app.st.failPull(id, text);
                   });
                 });
                 if (!pending) {
                   co_await fail(w, pending.error());
                   co_return;
                 }
                 co_await answerRequests(w, *pending);
               }));
  r.handle(
      "DELETE", "/v1/orvi",
      authorized(app.st, [&app](Request&, ResponseWriter& w, const std::string& device) -> awaitable<void> {
        // The catalog lock may be held across a flushed write: wait for it off the network threads.
        co_await net::offload([&] { app.orvi.drop(device); });
        // drop reports nothing, so the phone gets the same answer whether or not a session
        // existed.
        co_await jsonResponse(w, 200, "{}");
      }));
}

void orviAdminRoutes(net::Router& r, application& app) {
  r.handle("GET", "/admin/orvi/{id}", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    const std::string device(req.param("id"));
    // The list comes back by value, so the JSON below is built without holding the catalog lock.
    auto files = co_await net::offload([&] { return app.orvi.files(device); });
    if (!files) {
      co_await fail(w, files.error());
      co_return;
    }
    jsonWriter j;
    j.beginArray();
    for (const auto& f : *files) f.writeJson(j);
    j.endArray();
    co_await jsonResponse(w, 200, j);
  });
  r.handle("POST", "/admin/orvi/{id}/{file}",
           [&app](Request& req, ResponseWriter& w) { return copyRequest(app, req, w, ""); });
  r.handle("POST", "/admin/orvi/{id}/{file}/copy",
           [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
             std::string path;
             const fieldRef fields[] = {{"Path", &path}};
             if (!co_await decodeLimited(w, req, fields)) co_return;
             // An empty path must stop here: copyRequest would read it as "no destination" and
             // queue a plain request instead.
             if (path.empty()) {
               co_await fail(w, errInvalid);
               co_return;
             }
             co_await copyRequest(app, req, w, std::move(path));
           });
}

}  // namespace ostrane
