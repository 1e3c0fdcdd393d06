// Admin routes of the Finder staging folder and of the Finder journal (the history list,
// clearing, and marking failures resolved).
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"

namespace ostrane {

namespace {
awaitable<void> answerFolder(ResponseWriter& w, const std::string& folder) {
  jsonWriter j;
  j.beginObject().key("folder").string(folder).endObject();
  co_await jsonResponse(w, 200, j);
}
}  // namespace

void finderCacheAdminRoutes(net::Router& r, application& app) {
  r.handle("GET", "/admin/finder-cache", [&app](Request&, ResponseWriter& w) -> awaitable<void> {
    co_await answerFolder(w, app.cache.preference());
  });
  r.handle("PUT", "/admin/finder-cache", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string folder;
    std::vector<fieldRef> fields{{"folder", &folder}};
    if (!co_await decodeLimited(w, req, fields)) co_return;
    auto set = co_await net::offload([&] { return app.cache.set(folder); });
    if (!set) {
      co_await errorResponse(w, 400, "无法使用这个暂存位置，请选择已连接且可写的本地文件夹。");
      co_return;
    }
    co_await answerFolder(w, *set);
  });
}

void finderHistoryAdminRoutes(net::Router& r, application& app) {
  r.handle("GET", "/admin/finder-history", [&app](Request&, ResponseWriter& w) -> awaitable<void> {
    jsonWriter j;
    j.beginArray();
    for (auto& row : app.journal->list()) row.writeJson(j);
    j.endArray();
    co_await jsonResponse(w, 200, j);
  });

  r.handle("POST", "/admin/finder-history/clear", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string owner, method;
    std::vector<fieldRef> fields{{"owner", &owner}, {"method", &method}};
    if (!co_await decodeLimited(w, req, fields)) co_return;
    if (method != "GET" && method != "PUT") {
      co_await fail(w, errInvalid);
      co_return;
    }
    auto st = co_await net::offload([&] { return app.journal->clearHistory(owner, method); });
    if (!st) co_await fail(w, st.error());
    else co_await jsonResponse(w, 200, "{}");
  });

  r.handle("POST", "/admin/finder-history/{id}/resolved", [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string id(req.param("id"));
    auto st = co_await net::offload([&] { return app.journal->resolve(id); });
    if (!st) co_await fail(w, st.error());
    else co_await jsonResponse(w, 200, "{}");
  });
}

}  // namespace ostrane
