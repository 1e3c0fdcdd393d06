#include "engine/downloads.hpp"

#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

namespace ostrane {

Result<std::string> downloadChunk(store& st, const std::string& id, const std::string& device, std::int64_t offset,
                                  bool confirmed) {
  // Held while reading, so a cancel cannot delete the copy in the middle of a piece.
  auto guard = st.lock(id);
  auto loaded = st.owned(id, device, "outgoing");
  if (!loaded) return fail(loaded.error());
  task t = std::move(*loaded);
  if (auto e = transferError(t)) return fail(*e);
  if (offset < 0 || offset >= t.size) return fail(errInvalid);
  if (confirmed && t.offset < offset) {
    t.offset = offset;
    if (auto saved = st.save(t); !saved) return fail(saved.error());
  }
  const std::string source = st.root() + "/tasks/" + id + "/source";
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(sysError("open " + source, errno));
  std::string piece(static_cast<std::size_t>(std::min(downloadPiece, t.size - offset)), '\0');
  std::size_t got = 0;
  while (got < piece.size()) {
    const ssize_t n = ::pread(fd, piece.data() + got, piece.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      ::close(fd);
      if (err != 0) return fail(sysError("read " + source, err));
      return fail(makeError("read " + source + ": short read"));
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return piece;
}

Result<task> reportProgress(store& st, const std::string& id, const std::string& device, std::int64_t offset,
                            const std::string& sha256) {
  auto guard = st.lock(id);
  auto loaded = st.owned(id, device, "outgoing");
  if (!loaded) return fail(loaded.error());
  task t = std::move(*loaded);
  if (auto e = transferError(t)) return fail(*e);
  const bool accepted = offset >= 0 && offset <= t.size &&
                        (sha256.empty() || (offset == t.size && sameSecret(sha256, t.sha256)));
  if (!accepted) return fail(errInvalid);
  t.offset = std::max(t.offset, offset);
  if (!sha256.empty()) t.complete = true;
  if (auto saved = st.save(t); !saved) return fail(saved.error());
  return t;
}

namespace {

awaitable<void> downloadRoute(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  const auto text = req.queryValue("offset");
  const auto offset = text ? parseDecimal(*text) : std::nullopt;
  if (!offset) {
    co_await fail(w, errInvalid);
    co_return;
  }
  // Only the very same text confirms: "?offset=007" with "X-Confirmed-Offset: 7" does not.
  const bool confirmed = req.headers.get("X-Confirmed-Offset") == *text;
  const std::string id(req.param("id"));
  struct answer {
    Result<std::string> piece;
    std::string sha256;
  };
  auto a = co_await net::offload([&] {
    answer out{downloadChunk(app.st, id, device, *offset, confirmed), {}};
    if (out.piece) out.sha256 = digest(*out.piece);
    return out;
  });
  if (!a.piece) {
    co_await fail(w, a.piece.error());
    co_return;
  }
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("X-Offset", std::to_string(*offset));
  w.header().set("X-Progress-Ack", "1");
  w.header().set("X-SHA256", a.sha256);
  co_await w.send(200, *a.piece);
}

awaitable<void> progressRoute(application& app, Request& req, ResponseWriter& w, const std::string& device) {
  std::int64_t offset = 0;
  std::string sha256;
  const fieldRef fields[] = {{"Offset", &offset}, {"SHA256", &sha256}};
  if (!co_await decodeLimited(w, req, fields)) co_return;
  const std::string id(req.param("id"));
  auto t = co_await net::offload([&] { return reportProgress(app.st, id, device, offset, sha256); });
  co_await answerRecord(w, t);
}

}  // namespace

void downloadPhoneRoutes(net::Router& r, application& app) {
  r.handle("GET", "/v1/downloads/{id}",
           authorized(app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) {
             return downloadRoute(app, req, w, device);
           }));
  r.handle("POST", "/v1/downloads/{id}/progress",
           authorized(app.st, [&app](Request& req, ResponseWriter& w, const std::string& device) {
             return progressRoute(app, req, w, device);
           }));
}

}  // namespace ostrane
