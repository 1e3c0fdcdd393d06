// Admin routes of the Finder staging folder and of the Finder journal (the history list,
// clearing, and marking failures resolved).
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace {
// Sends a failed upload's kept copy to the phone again; on success a new row records it and the
// failed row is resolved (its copy deleted).
awaitable<Status> retryUpload(application& app, Request& req, const finderEntry& failed) {
  auto session = app.drive.sessionOf(failed.owner);
  if (!session || !session->writable) co_return fail(sysError("retry " + failed.id, EACCES));
  std::string kept = app.journal->payload(failed);
  int fd = ::open(kept.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) co_return fail(sysError("open " + kept, errno));
  auto payload = std::make_shared<drivePayload>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) co_return fail(sysError("stat " + kept, errno));
  auto start = std::chrono::system_clock::now();
  driveCommand cmd;
  cmd.op = "put";
  cmd.path = failed.path;
  cmd.size = info.st_size;
  driveContext ctx;
  ctx.cancellation = req.cancellation;
  auto answer = co_await app.drive.ask(session, ctx, payload, cmd);
  if (!answer)
    co_return fail(makeError("retry " + failed.id + ": " + std::string(driveFailureText(answer.error()))));
  finderEntry done;
  done.id = randomHex(16);
  done.owner = failed.owner;
  done.deviceName = failed.deviceName;
  done.path = failed.path;
  done.method = failed.method;
  done.start = start;
  done.end = std::chrono::system_clock::now();
  done.status = 200;
  auto journal = app.journal.get();
  auto finished = co_await net::offload([&] { return journal->finish(done); });
  if (!finished) co_return finished;
  auto resolved = co_await net::offload([&] { return journal->resolve(failed.id); });
  co_return resolved;
}
}  // namespace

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

  r.handle("POST", "/admin/finder-history/{id}/retry",
           [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
             std::string id(req.param("id"));
             auto row = app.journal->beginRetry(id);
             if (!row) {
               co_await fail(w, row.error());
               co_return;
             }
             auto outcome = co_await retryUpload(app, req, *row);
             app.journal->endRetry(id);
             if (!outcome) co_await fail(w, outcome.error());
             else co_await jsonResponse(w, 200, "{}");
           });

  r.handle("POST", "/admin/finder-history/{id}/resolved",
           [&app](Request& req, ResponseWriter& w) -> awaitable<void> {
             std::string id(req.param("id"));
             auto st = co_await net::offload([&] { return app.journal->resolve(id); });
             if (!st) co_await fail(w, st.error());
             else co_await jsonResponse(w, 200, "{}");
           });
}

}  // namespace ostrane
