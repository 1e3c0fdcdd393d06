#include "engine/downloads.hpp"

#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iostream>
#include <limits>
#include <memory>

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace ostrane {

downloadPieceFile::~downloadPieceFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> downloadPieceFile::read(std::int64_t at, std::span<char> buffer) const {
  const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(length_ - at, 0, buffer.size()));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd_, buffer.data() + got, want - got, offset_ + at + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read download copy", errno));
    if (n == 0) return fail(makeError("read download copy: short read"));
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::optional<std::size_t> downloadPieceFile::readCached(std::int64_t at, std::span<char> buffer) const {
  const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(length_ - at, 0, buffer.size()));
  std::size_t got = 0;
  while (got < want) {
    iovec part{buffer.data() + got, want - got};
    const ssize_t n = ::preadv2(fd_, &part, 1, offset_ + at + static_cast<off_t>(got), RWF_NOWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;  // not in memory (EAGAIN), or no such reads here
    got += static_cast<std::size_t>(n);
  }
  return got;
}

Result<std::string> downloadPieceFile::sha256() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(makeError("SHA-256 failed"));
  std::string buffer(static_cast<std::size_t>(std::min<std::int64_t>(length_, 1 << 20)), '\0');
  for (std::int64_t at = 0; at < length_;) {
    auto n = read(at, buffer);
    if (!n) return fail(n.error());
    EVP_DigestUpdate(ctx.get(), buffer.data(), *n);
    at += static_cast<std::int64_t>(*n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail(makeError("SHA-256 failed"));
  return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::optional<downloadPieceFile> downloadPieceFile::following() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || offset_ + length_ >= st.st_size) return std::nullopt;
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const std::int64_t at = offset_ + length_;
  return downloadPieceFile(fd, at, std::min<std::int64_t>(downloadPiece, st.st_size - at));
}

std::string downloadPieceFile::identity() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return {};
  std::string id;
  for (auto n : {static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                 static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
                 static_cast<std::int64_t>(st.st_ctim.tv_nsec), offset_, length_})
    id += std::to_string(n) + ":";
  return id;
}

std::optional<std::string> pieceDigests::take(const downloadPieceFile& piece) {
  const auto id = piece.identity();
  if (id.empty()) return std::nullopt;
  std::lock_guard guard(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first != id) continue;
    auto sha = std::move(it->second);
    entries_.erase(it);
    return sha;
  }
  return std::nullopt;
}

void pieceDigests::put(const downloadPieceFile& piece, std::string sha256) {
  auto id = piece.identity();
  if (id.empty()) return;
  std::lock_guard guard(mu_);
  if (entries_.size() >= kept) entries_.pop_front();
  entries_.emplace_back(std::move(id), std::move(sha256));
}

Result<downloadPieceFile> downloadChunk(store& st, const std::string& id, const std::string& device,
                                        std::int64_t offset, bool confirmed) {
  // Held while opening, so a cancel cannot remove the copy between the checks and the open.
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
  return downloadPieceFile(fd, offset, std::min(downloadPiece, t.size - offset));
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

using namespace boost::asio::experimental::awaitable_operators;

// What one download answer holds at a time: two blocks, the next one read while the one before
// goes out, so that the disk and the connection work side by side.
constexpr std::int64_t sendBlock = 128 << 10;

// A buffer for a block that the read fills (filling it with zeros first would cost a pass).
std::string blockBuffer(const downloadPieceFile& piece) {
  std::string buffer;
  buffer.resize_and_overwrite(static_cast<std::size_t>(std::min(piece.length(), sendBlock)),
                              [](char*, std::size_t n) { return n; });
  return buffer;
}

// Sends the piece, of which current holds the first got bytes; the next bytes are read only once
// the peer has taken all but the block before them. A block already in memory is taken at once;
// only one that needs the disk is read on the pool (each trip there and back costs two wake-ups).
awaitable<void> sendPiece(const downloadPieceFile& piece, ResponseWriter& w, std::string current,
                          Result<std::size_t> got) {
  std::string next = blockBuffer(piece);
  for (std::int64_t at = 0;;) {
    if (!got) {
      // The head is out: the short answer is cut off, never passed as whole.
      std::cerr << got.error().text << "\n";
      co_return;
    }
    const std::string_view ready(current.data(), *got);
    const std::int64_t after = at + static_cast<std::int64_t>(*got);
    if (after >= piece.length()) {
      co_await w.write(ready);
      co_return;
    }
    if (auto cached = piece.readCached(after, next)) {
      if (co_await w.write(ready)) co_return;
      got = *cached;
    } else {
      auto readNext = [&piece, &next, after] { return piece.read(after, next); };
      auto [failed, more] = co_await (w.write(ready) && net::offload(readNext));
      if (failed) co_return;
      got = std::move(more);
    }
    at = after;
    std::swap(current, next);
  }
}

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
    Result<downloadPieceFile> piece;
    Result<std::string> sha256;
    std::string first;
    Result<std::size_t> got = 0;
  };
  auto a = co_await net::offload([&] {
    answer out{downloadChunk(app.st, id, device, *offset, confirmed), std::string(), std::string(), 0};
    if (!out.piece) return out;
    if (auto ahead = app.digests.take(*out.piece)) out.sha256 = std::move(*ahead);
    else out.sha256 = out.piece->sha256();
    if (!out.sha256) return out;
    out.first = blockBuffer(*out.piece);
    out.got = out.piece->read(0, out.first);
    return out;
  });
  // A failure seen before the head (the first block's read too) is answered as one.
  if (!a.piece || !a.sha256 || !a.got) {
    co_await fail(w, !a.piece ? a.piece.error() : !a.sha256 ? a.sha256.error() : a.got.error());
    co_return;
  }
  const downloadPieceFile& piece = *a.piece;
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Content-Length", std::to_string(piece.length()));
  w.header().set("X-Offset", std::to_string(*offset));
  w.header().set("X-Progress-Ack", "1");
  w.header().set("X-SHA256", *a.sha256);
  if (co_await w.writeHead(200)) co_return;
  // While this piece goes out, the next one's digest is worked out for the phone's next request.
  auto workAhead = [&app, &piece] {
    auto next = piece.following();
    if (!next) return;
    if (auto sha = next->sha256()) app.digests.put(*next, std::move(*sha));
  };
  co_await (net::offload(workAhead) && sendPiece(piece, w, std::move(a.first), std::move(a.got)));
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
