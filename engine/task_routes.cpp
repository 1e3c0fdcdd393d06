// The task routes of both APIs: the phone's task list, upload announce, chunks and finish, task
// control from either side, and the admin's task location.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ostrane {

namespace {

constexpr std::uint64_t maxChunk = 8388608;
// Each hand-over to the pool wakes a thread there and, when the reader waits, the reader again:
// pieces of 1 MiB make eight of them per chunk; with two in flight an upload holds 2 MiB.
constexpr std::int64_t chunkPiece = 1 << 20;
// The writing lane writes a piece in slices of this size, starting each slice's writeback as it
// goes, so the disk gets to work long before the chunk's flush.
constexpr std::size_t writeSlice = 256 << 10;

// Fills buffer with up to size bytes of the body; fewer only at its end or on a failed read.
awaitable<std::size_t> readPiece(Request& req, std::vector<char>& buffer, std::size_t size) {
  buffer.resize(size);
  std::size_t got = 0;
  while (got < size) {
    auto n = co_await req.body->read(std::span<char>(buffer.data() + got, size - got));
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

// The pieces of a chunk's body between the connection, which reads them, and two lanes of the
// blocking pool: one writes the pieces in order, the other hashes them in order, so the slower of
// the three paces the body rather than the sum. The reader reads the next piece while the lanes
// take the last one, and waits only when every buffer is still in a lane.
// The lanes use the intake, which must outlive this object.
class pieceLanes {
 public:
  explicit pieceLanes(store::chunkIntake& intake)
      : intake_(intake),
        write_(boost::asio::make_strand(net::blockingExecutor())),
        hash_(boost::asio::make_strand(net::blockingExecutor())) {}
  pieceLanes(const pieceLanes&) = delete;
  pieceLanes& operator=(const pieceLanes&) = delete;
  // drain() has normally run; should the reader's frame go early (an exception), the lanes are
  // waited for here, so that none of them writes from a freed buffer.
  ~pieceLanes() {
    std::unique_lock guard(mu_);
    closing_ = true;
    lanesDone_.wait(guard, [&] { return reached(handed_); });
  }

  // The buffer the next piece is read into, once both lanes are done with its last piece.
  awaitable<std::vector<char>*> nextBuffer() {
    if (handed_ >= depth) co_await finishedUpTo(handed_ - depth + 1);
    co_return &buffers_[handed_ % depth];
  }

  // Passes the first n bytes of the buffer from nextBuffer() to both lanes.
  void hand(std::size_t n) {
    const std::string_view piece(buffers_[handed_ % depth].data(), n);
    ++handed_;
    boost::asio::post(write_, [this, piece] {
      for (std::size_t at = 0; at < piece.size(); at += writeSlice)
        intake_.writePiece(piece.substr(at, writeSlice));
      finished(0);
    });
    boost::asio::post(hash_, [this, piece] {
      intake_.hashPiece(piece);
      finished(1);
    });
  }

  // Until both lanes have finished every piece handed to them.
  awaitable<void> drain() { co_await finishedUpTo(handed_); }

 private:
  static constexpr std::size_t depth = 2;

  bool reached(std::size_t pieces) const { return done_[0] >= pieces && done_[1] >= pieces; }

  awaitable<void> finishedUpTo(std::size_t pieces) {
    {
      std::lock_guard guard(mu_);
      if (reached(pieces)) co_return;
    }
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, pieces](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [h] {
            auto ex = boost::asio::get_associated_executor(*h);
            boost::asio::post(ex, [h]() mutable { std::move (*h)(); });
          };
          std::unique_lock guard(mu_);
          if (reached(pieces)) {
            guard.unlock();
            resume();
            return;
          }
          wanted_ = pieces;
          waiter_ = std::move(resume);
        },
        boost::asio::use_awaitable);
  }

  void finished(int lane) {
    std::function<void()> resume;
    {
      std::lock_guard guard(mu_);
      ++done_[lane];
      if (waiter_ && reached(wanted_)) resume = std::exchange(waiter_, nullptr);
      if (closing_) lanesDone_.notify_all();
    }
    if (resume) resume();
  }

  store::chunkIntake& intake_;
  std::array<std::vector<char>, depth> buffers_;
  std::size_t handed_ = 0;  // pieces passed to the lanes; only the reader touches it
  std::mutex mu_;
  std::array<std::size_t, 2> done_{};  // pieces each lane has finished
  std::size_t wanted_ = 0;
  std::function<void()> waiter_;  // resumes the reader once both lanes reach wanted_
  bool closing_ = false;
  std::condition_variable lanesDone_;
  boost::asio::strand<boost::asio::any_io_executor> write_, hash_;
};

// Pause, resume or cancel; shared by the admin (empty device: any task) and the phone, whose
// control may carry the manifest of an upload it has not announced yet. The device is taken by
// value: the admin route passes a temporary.
awaitable<void> control(application& app, Request& req, ResponseWriter& w, std::string device) {
  std::string action;
  nlohmann::json manifest;
  std::vector<fieldRef> fields{{"Action", &action}, {"Manifest", &manifest}};
  if (!co_await decodeLimited(w, req, fields)) co_return;
  if (action != "pause" && action != "resume" && action != "cancel") {
    co_await fail(w, errInvalid);
    co_return;
  }
  std::string id(req.param("id"));
  // The manifest is part of the request record on both sides, so a malformed one is refused
  // even where it is not used (the admin side never creates a task).
  std::optional<task> upload;
  if (!manifest.is_null()) {
    auto decoded = decodeTask(manifest, true);
    if (!decoded) {
      co_await fail(w, errInvalid);
      co_return;
    }
    if (!device.empty()) upload = std::move(*decoded);
  }
  auto result = co_await net::offload([&]() -> Result<task> {
    auto done = app.st.control(id, device, action);
    if (done || !done.error().is(fixedError::notFound) || !upload) return done;
    auto begun = app.st.begin(id, device, *upload);
    if (!begun) return begun;
    return app.st.control(id, device, action);
  });
  co_await answerRecord(w, result);
}

awaitable<void> taskList(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  std::string_view sent = req.headers.get("If-None-Match");
  while (!sent.empty() && sent.front() == '"') sent.remove_prefix(1);
  while (!sent.empty() && sent.back() == '"') sent.remove_suffix(1);
  std::string revision(sent);
  bool wantDelta = req.headers.get("X-Ostrane-Task-Delta") == "1";
  Result<encodedListing> snap;
  if (auto ready = app.st.catalog.encodedAtHand(device, revision, wantDelta)) snap = std::move(*ready);
  else snap = co_await net::offload([&] { return app.st.listing(device, revision, wantDelta); });
  if (!snap) {
    co_await fail(w, snap.error());
    co_return;
  }
  w.header().set("ETag", "\"" + snap->revision + "\"");
  if (snap->delta) w.header().set("X-Ostrane-Task-Delta", "1");
  if (!snap->tasks) {
    co_await w.writeHead(304);
    co_return;
  }
  std::string_view list = *snap->tasks;
  co_await jsonResponse(w, 200, std::span<const std::string_view>(&list, 1));
}

awaitable<void> announce(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  task manifest;
  auto fields = taskFields(manifest);
  if (!co_await decodeLimited(w, req, fields)) co_return;
  std::string id(req.param("id"));
  auto result = co_await net::offload([&] { return app.st.begin(id, device, manifest); });
  co_await answerRecord(w, result);
}

awaitable<void> putChunk(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  auto offset = parseDecimal(req.headers.get("X-Offset"));
  std::string sha(req.headers.get("X-SHA256"));
  const auto declared = req.contentLength;
  if (!offset || !tokenPattern(sha) || req.chunked || !declared || *declared < 1 || *declared > maxChunk) {
    co_await fail(w, errInvalid);
    co_return;
  }
  std::string id(req.param("id"));
  const auto length = static_cast<std::int64_t>(*declared);
  // Ownership and state are checked before a single body byte is read. The chunk is written while
  // its body arrives when it continues the task at its recorded offset; the task's lock is held
  // only to open and to close it, never while a slow phone sends.
  std::optional<store::chunkIntake> intake;
  auto opened = co_await net::offload([&]() -> Status {
    auto guard = app.st.lock(id);
    auto owned = app.st.owned(id, device, "incoming");
    if (!owned) return fail(owned.error());
    if (auto e = transferError(*owned)) return fail(*e);
    if (*offset < 0 || *offset > owned->size || owned->size - *offset < length) return fail(errInvalid);
    intake.emplace(app.st.openChunk(*owned, *offset, length));
    return {};
  });
  if (!opened) {
    co_await fail(w, opened.error());
    co_return;
  }
  pieceLanes lanes(*intake);
  std::int64_t got = 0;
  while (got < length) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length - got, chunkPiece));
    auto* buffer = co_await lanes.nextBuffer();
    const auto n = co_await readPiece(req, *buffer, want);
    if (n == 0) break;
    got += static_cast<std::int64_t>(n);
    lanes.hand(n);
    if (n < want) break;
  }
  co_await lanes.drain();
  if (got != length) {
    co_await net::offload([&] {
      auto guard = app.st.lock(id);
      intake.reset();
    });
    co_await fail(w, errInvalid);
    co_return;
  }
  auto result = co_await net::offload([&]() -> Result<task> {
    auto guard = app.st.lock(id);
    auto owned = app.st.owned(id, device, "incoming");
    if (!owned) {
      intake.reset();
      return owned;
    }
    return app.st.closeChunk(std::move(*owned), *intake, sha);
  });
  co_await answerRecord(w, result);
}

awaitable<void> finish(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  std::string id(req.param("id"));
  auto result = co_await net::offload([&]() -> Result<task> {
    auto guard = app.st.lock(id);
    auto owned = app.st.owned(id, device, "incoming");
    if (!owned) return owned;
    return app.st.finishUpload(std::move(*owned));
  });
  co_await answerRecord(w, result);
}

// The task with the path recorded for it; 422 with the recorded failure of a catalog copy that
// has not completed.
awaitable<void> location(application& app, Request& req, ResponseWriter& w) {
  std::string id(req.param("id"));
  struct answer {
    Result<task> loaded;
    std::optional<std::string> pullError;
    std::string path;
  };
  auto a = co_await net::offload([&] {
    answer out{app.st.load(id), std::nullopt, {}};
    if (out.loaded ? !out.loaded->complete : out.loaded.error().is(fixedError::notFound)) {
      auto text = readJSON(app.st.root() + "/tasks/" + id + "/pull-error.json");
      if (text && text->is_string()) out.pullError = text->get<std::string>();
    }
    if (out.loaded) {
      if (auto dest = app.st.destination(id)) out.path = *dest;
    }
    return out;
  });
  if (a.pullError) {
    co_await errorResponse(w, 422, *a.pullError);
    co_return;
  }
  if (!a.loaded) {
    co_await fail(w, a.loaded.error());
    co_return;
  }
  jsonWriter j;
  j.beginObject();
  a.loaded->writeFields(j);
  if (!a.path.empty()) j.key("path").string(a.path);
  j.endObject();
  co_await jsonResponse(w, 200, j);
}

}  // namespace

void taskAdminRoutes(net::Router& r, application& app) {
  r.handle("POST", "/admin/tasks/{id}/control",
           [&app](Request& req, ResponseWriter& w) { return control(app, req, w, ""); });
  r.handle("GET", "/admin/tasks/{id}",
           [&app](Request& req, ResponseWriter& w) { return location(app, req, w); });
}

void taskPhoneRoutes(net::Router& r, application& app) {
  auto route = [&app](auto fn) {
    return authorized(app.st, [&app, fn](Request& req, ResponseWriter& w, const std::string& device) {
      return fn(app, req, w, device);
    });
  };
  r.handle("POST", "/v1/tasks/{id}/control", route(control));
  r.handle("GET", "/v1/tasks", route(taskList));
  r.handle("POST", "/v1/uploads/{id}", route(announce));
  r.handle("PUT", "/v1/uploads/{id}", route(putChunk));
  r.handle("POST", "/v1/uploads/{id}/finish", route(finish));
}

}  // namespace ostrane
