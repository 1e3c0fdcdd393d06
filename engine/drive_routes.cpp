// The phone's drive routes: opening and ending a session, change notices, the long poll for
// jobs, the payload of upload jobs and the results.
#include "engine/application.hpp"
#include "engine/drive.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"

#include <webdav/conditions.hpp>

#include <unistd.h>

#include <cerrno>

namespace ostrane {

namespace {

// Bounds the buffer of one payload answer: 600000 bytes go out as 262144, 262144 and 75712 when no
// read falls short.
constexpr std::size_t payloadPiece = 256 * 1024;

std::string sessionHeader(const Request& req) { return std::string(req.headers.get("X-Drive-Session")); }

awaitable<void> openSession(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  std::string token;
  bool writable = false;
  const fieldRef fields[] = {{"session", &token}, {"writable", &writable}};
  if (!co_await decodeLimited(w, req, fields)) co_return;
  // The token is checked before grant, so a malformed one never reaches the drive.
  if (!idPattern(token)) {
    co_await fail(w, errInvalid);
    co_return;
  }
  app.drive.grant(device, token, writable);
  co_await jsonResponse(w, 200, "{}");
}

// Holds the request until a job is taken, the session ends or the poll time has passed. An idle
// poll gets the JSON value null with 200, so the phone can tell it from an ended session, which
// gets 404.
awaitable<void> nextJob(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  auto s = app.drive.session(device, sessionHeader(req));
  if (!s) {
    co_await fail(w, errNotFound);
    co_return;
  }
  driveContext ctx{steadyClock::now() + app.drive.timings().poll, req.cancellation};
  auto polled = co_await app.drive.take(s, ctx);
  switch (polled.end) {
    case drivePoll::canceled: co_return;  // the phone went away: nothing to answer
    case drivePoll::ended: co_await fail(w, errNotFound); co_return;
    case drivePoll::idle: co_await jsonResponse(w, 200, "null"); co_return;
    case drivePoll::job: break;
  }
  // Only a command of which no byte went out goes back to the queue. Once writing began, the
  // phone may have it: the job is taken, so a move or a delete never runs twice.
  if (req.cancellation && req.cancellation->cancelled()) {
    app.drive.giveBack(s, polled.taken);
    co_return;
  }
  jsonWriter j;
  polled.taken->command.writeJson(j);
  w.header().set("Content-Type", "application/json");
  co_await w.send(200, j.finish());
}

// The session and its job for the two /v1/drive/jobs/{id} routes; answers 404 itself.
awaitable<std::pair<std::shared_ptr<driveSession>, std::shared_ptr<driveJob>>> findJob(
    application& app, Request& req, ResponseWriter& w, const std::string& device) {
  auto s = app.drive.session(device, sessionHeader(req));
  std::shared_ptr<driveJob> job;
  if (s) job = app.drive.job(s, std::string(req.param("id")));
  if (!job) {
    co_await fail(w, errNotFound);
    // The null job tells the caller that the answer has already been sent, so it must return
    // without writing anything.
    co_return std::pair{nullptr, nullptr};
  }
  co_return std::pair{s, job};
}

awaitable<void> payload(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  auto [s0, job] = co_await findJob(app, req, w, device);
  if (!job) co_return;
  // Not every job carries a file; one without is answered like an unknown job.
  if (!job->payload) {
    co_await fail(w, errNotFound);
    co_return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  auto s = app.drive.session(device, sessionHeader(req));
  if (!s) {
    co_await fail(w, errNotFound);
    co_return;
  }
  // A negative size counts as 0, because the cast alone would turn -1 into an enormous length.
  const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(job->command.size, 0));

  // The payload has neither a modification time nor an entity tag: date validators do not
  // apply, and an If-Range can never match, so it turns a range into the whole payload.
  net::Headers conditions = req.headers;
  conditions.erase("If-Modified-Since");
  conditions.erase("If-Unmodified-Since");
  if (conditions.has("If-Range")) conditions.erase("Range");
  webdav::ResourceState state{true, "", {}};
  switch (webdav::evaluatePreconditions(conditions, req.method, state)) {
    case webdav::Precondition::notModified: co_await w.send(304, ""); co_return;
    case webdav::Precondition::failed: co_await w.send(412, ""); co_return;
    case webdav::Precondition::proceed: break;
  }
  w.header().set("Accept-Ranges", "bytes");
  auto range = webdav::chooseRange(conditions, size, state);
  std::uint64_t first = 0, count = size;
  int status = 200;
  if (range.kind == webdav::RangeChoice::unsatisfiable) {
    w.header().set("Content-Range", "bytes */" + std::to_string(size));
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    co_await w.send(416, "invalid range\n");
    co_return;
  }
  if (range.kind == webdav::RangeChoice::partial) {
    first = range.first;
    // Both ends of a range are inclusive, hence the 1: for a size of 1000, bytes 200 to 499 give a
    // count of 300 and the header "bytes 200-499/1000".
    count = range.last - range.first + 1;
    status = 206;
    w.header().set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.last) + "/" + std::to_string(size));
  }
  // The length is promised before the file is read. After writeHead the status can no longer
  // change, so a failure further down can only show as an answer shorter than this.
  w.header().set("Content-Length", std::to_string(count));
  if (co_await w.writeHead(status)) co_return;
  if (req.method == "HEAD") co_return;

  auto file = job->payload;
  std::string buf;
  std::uint64_t at = first, end = first + count;
  while (at < end) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(payloadPiece, end - at));
    buf.resize(want);
    // The lambda may capture locals by reference because the coroutine stays suspended until the
    // read has ended. pread takes its offset as an argument and leaves the descriptor's own
    // position alone, so several range requests for one payload do not disturb each other.
    auto got = co_await net::offload([&]() -> ssize_t {
      for (;;) {
        ssize_t n = ::pread(file->fd(), buf.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        return n;
      }
    });
    if (got <= 0) co_return;  // the staged file shrank or failed: the short answer breaks off
    // A short read is no error: the position moves by what came, and the next round asks for the
    // rest.
    at += static_cast<std::uint64_t>(got);
    // The progress is a position in the whole file, not a count for this answer: a range starting
    // at 200 reports values above 200 from its first piece on.
    app.drive.record(*s, "发送到手机", job->command.path, job->command.size, static_cast<std::int64_t>(at));
    if (co_await w.write(std::string_view(buf.data(), static_cast<std::size_t>(got)))) co_return;
  }
}

awaitable<void> result(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  auto [s, job] = co_await findJob(app, req, w, device);
  if (!job) co_return;
  auto body = co_await net::readAll(req, driveAnswerLimit);
  // A read may return fewer bytes than its command asked for, but not more. A refused body is not
  // delivered, so this request leaves the job without a result.
  if (!body || (job->command.op == "read" && body->size() > static_cast<std::uint64_t>(job->command.size))) {
    co_await fail(w, errInvalid);
    co_return;
  }
  // The body and the phone's error text go to the job together. The error is not judged here, so a
  // phone reporting a failed job still gets 200.
  app.drive.deliver(job, driveResult{std::move(*body), std::string(req.headers.get("X-Drive-Error"))});
  co_await jsonResponse(w, 200, "{}");
}

}  // namespace

// Registers the handlers, each wrapped in authorized, which passes in the device that the session
// calls are made for. The lambdas hold app by reference, so it must outlive the router.
void driveMobile(net::Router& r, application& app) {
  r.handle("POST", "/v1/drive",
           authorized(app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) {
             return openSession(app, req, w, device);
           }));
  r.handle("DELETE", "/v1/drive",
           authorized(app.st,
                      [&app](Request& req, ResponseWriter& w, const std::string& device) -> awaitable<void> {
                        std::string token = sessionHeader(req);
                        // Without a session header nothing is revoked, and the answer is still
                        // 200.
                        if (!token.empty()) app.drive.revoke(device, token);
                        co_await jsonResponse(w, 200, "{}");
                      }));
  r.handle("POST", "/v1/drive/changed",
           authorized(app.st,
                      [&app](Request& req, ResponseWriter& w, const std::string& device) -> awaitable<void> {
                        if (!app.drive.changed(device, sessionHeader(req))) {
                          co_await fail(w, errNotFound);
                          co_return;
                        }
                        co_await jsonResponse(w, 200, "{}");
                      }));
  r.handle("GET", "/v1/drive/next",
           authorized(app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) {
             return nextJob(app, req, w, device);
           }));
  r.handle("GET", "/v1/drive/jobs/{id}",
           authorized(app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) {
             return payload(app, req, w, device);
           }));
  r.handle("POST", "/v1/drive/jobs/{id}",
           authorized(app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) {
             return result(app, req, w, device);
           }));
}

}  // namespace ostrane
