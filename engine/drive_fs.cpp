#include "engine/drive_fs.hpp"

#include "engine/drive_paths.hpp"
#include "engine/drive_validators.hpp"
#include "engine/finder_serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <openssl/evp.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

namespace asio = boost::asio;

namespace ostrane {

using fsError = webdav::Error;

namespace {

// The engine's clock keeps nanoseconds in 64 bits; phone times beyond ±285 years are clamped.
constexpr std::int64_t msLimit = 9'000'000'000'000;

std::string signedHex(std::int64_t v) {
  char buf[32];
  if (v < 0)
    std::snprintf(buf, sizeof buf, "-%llx",
                  static_cast<unsigned long long>(0ULL - static_cast<std::uint64_t>(v)));
  else std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

driveContext contextOf(const webdav::Context& ctx) {
  driveContext c;
  c.cancellation = ctx.request.cancellation;
  return c;
}

finderOp* journaled(const webdav::Context& ctx) { return ctx.values.get<finderOp>(); }

}  // namespace

webdav::Error driveError(driveFailure f) {
  switch (f) {
    case driveFailure::exists: return fsError::exists;
    case driveFailure::missing: return fsError::notFound;
    case driveFailure::permission: return fsError::permission;
    case driveFailure::phone: return fsError::upstream;
    case driveFailure::timeout: return fsError::timeout;
    case driveFailure::canceled: return fsError::canceled;
  }
  return fsError::upstream;
}

Result<driveInfo> driveInfoOf(const nlohmann::json& value) {
  if (!value.is_object()) return fail(makeError("drive info is not an object"));
  driveInfo info;
  std::vector<fieldRef> fields{{"version", &info.version},
                               {"name", &info.name},
                               {"size", &info.size},
                               {"modified", &info.modified},
                               {"directory", &info.directory}};
  if (auto st = decodeFields(value, fields, false); !st) return fail(st.error());
  return info;
}

Result<driveInfo> parseDriveInfo(std::string_view text) {
  auto value = parseOne(text);
  if (!value) return fail(value.error());
  return driveInfoOf(*value);
}

Result<std::vector<driveInfo>> parseDriveList(std::string_view text) {
  auto value = parseOne(text);
  if (!value) return fail(value.error());
  std::vector<driveInfo> out;
  if (value->is_null()) return out;
  if (!value->is_array()) return fail(makeError("drive listing is not an array"));
  for (auto& item : *value) {
    auto info = driveInfoOf(item);
    if (!info) return fail(info.error());
    out.push_back(std::move(*info));
  }
  return out;
}

std::string driveETag(const driveInfo& info) {
  if (info.version.empty()) return {};
  std::string tag = "\"v-" + signedHex(info.modified) + "-" + signedHex(info.size) + "-";
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned char c : info.version) {
    tag += digits[c >> 4];
    tag += digits[c & 15];
  }
  return tag + "\"";
}

webdav::FileInfo driveFileInfo(const driveInfo& info) {
  webdav::FileInfo f;
  f.name = info.name;
  f.size = info.size > 0 ? static_cast<std::uint64_t>(info.size) : 0;
  auto ms = std::clamp(info.modified, -msLimit, msLimit);
  f.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
  f.isFolder = info.directory;
  if (auto tag = driveETag(info); !tag.empty()) f.etag = std::move(tag);
  f.contentType = driveMIME(info.name);
  return f;
}

// --- the file system ----------------------------------------------------------------------

net::awaitable<webdav::Result<std::string>> driveFS::query(const webdav::Context& ctx, driveCommand cmd) {
  auto s = session();
  if (!s) co_return std::unexpected(fsError::permission);
  driveContext c = contextOf(ctx);
  std::shared_ptr<drivePayload> none;
  auto answer = co_await hub_.ask(std::move(s), c, std::move(none), std::move(cmd));
  if (!answer) co_return std::unexpected(driveError(answer.error()));
  std::string body = std::move(*answer);
  co_return body;
}

net::awaitable<webdav::Result<driveInfo>> driveFS::statInfo(const webdav::Context& ctx,
                                                            const std::string& name) {
  auto path = drivePath(name);
  if (!path) co_return std::unexpected(fsError::permission);
  if (macMetadata(*path)) co_return std::unexpected(fsError::notFound);
  auto* meta = ctx.values.get<driveMetadata>();
  if (meta) {
    auto it = meta->entries.find(*path);
    if (it != meta->entries.end()) co_return it->second;
  }
  driveCommand cmd;
  cmd.op = "stat";
  cmd.path = *path;
  auto body = co_await query(ctx, std::move(cmd));
  if (!body) co_return std::unexpected(body.error());
  auto info = parseDriveInfo(*body);
  if (!info) co_return std::unexpected(fsError::upstream);
  if (info->size < 0) co_return std::unexpected(fsError::invalid);
  if (meta) meta->entries.emplace(*path, *info);
  co_return std::move(*info);
}

net::awaitable<webdav::Result<webdav::FileInfo>> driveFS::stat(const webdav::Context& ctx, std::string path) {
  auto info = co_await statInfo(ctx, path);
  if (!info) co_return std::unexpected(info.error());
  co_return driveFileInfo(*info);
}

net::awaitable<webdav::Result<std::vector<webdav::FileInfo>>> driveFS::list(const webdav::Context& ctx,
                                                                            std::string name) {
  auto path = drivePath(name);
  if (!path) co_return std::unexpected(fsError::permission);
  if (macMetadata(*path)) co_return std::unexpected(fsError::notFound);
  driveCommand cmd;
  cmd.op = "list";
  cmd.path = *path;
  auto body = co_await query(ctx, std::move(cmd));
  if (!body) co_return std::unexpected(body.error());
  auto items = parseDriveList(*body);
  if (!items) co_return std::unexpected(fsError::upstream);
  auto* meta = ctx.values.get<driveMetadata>();
  std::vector<webdav::FileInfo> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    // Only names that are one clean path element, never metadata.
    auto candidate = drivePath(*path + "/" + item.name);
    if (!candidate || driveBaseName(*candidate) != item.name || macMetadata(item.name)) continue;
    // An item with a negative size is still shown, but not remembered: a later look at that
    // path asks the phone, which then refuses it as an invalid size.
    if (meta && item.size >= 0) meta->entries.emplace(*candidate, item);
    out.push_back(driveFileInfo(item));
  }
  co_return out;
}

drivePiece::~drivePiece() {
  if (budget) budget->give();
}

void drivePieceBudget::hold(const std::shared_ptr<drivePiece>& piece) {
  {
    std::lock_guard lock(piece->mu);
    piece->budget = shared_from_this();
  }
  std::lock_guard lock(mu_);
  if (held_.size() >= 2 * limit_)
    std::erase_if(held_, [](const std::weak_ptr<drivePiece>& p) { return p.expired(); });
  held_.push_back(piece);
}

bool drivePieceBudget::take(const std::shared_ptr<drivePiece>& piece) {
  auto n = used_.load();
  do {
    if (n >= limit_) return false;
  } while (!used_.compare_exchange_weak(n, n + 1));
  hold(piece);
  return true;
}

void drivePieceBudget::need(const std::shared_ptr<drivePiece>& piece) {
  {
    std::lock_guard lock(mu_);
    while (used_.load() >= limit_ && takeBack()) {
    }
  }
  used_.fetch_add(1);
  hold(piece);
}

namespace {

// Holds bytes of an answer that its reader does not need this moment (with its lock held). A
// failure is never taken back: its reader is to see it.
bool spare(const drivePiece& piece) {
  return piece.budget && piece.answer && *piece.answer && !(*piece.answer)->empty() && !piece.wanted;
}

}  // namespace

bool drivePieceBudget::takeBack() {
  // Pieces found here stay alive until the scan is over: the last holder's release gives back.
  std::vector<std::shared_ptr<drivePiece>> seen;
  std::shared_ptr<drivePiece> oldest;
  auto oldestAt = std::chrono::steady_clock::time_point::max();
  for (auto& weak : held_) {
    auto piece = weak.lock();
    if (!piece) continue;
    std::lock_guard lock(piece->mu);
    if (spare(*piece) && piece->touched < oldestAt) {
      oldestAt = piece->touched;
      oldest = piece;
    }
    seen.push_back(std::move(piece));
  }
  std::erase_if(held_, [](const std::weak_ptr<drivePiece>& p) { return p.expired(); });
  if (!oldest) return false;
  std::shared_ptr<drivePieceBudget> back;
  {
    std::lock_guard lock(oldest->mu);
    if (!spare(*oldest)) return true;  // changed meanwhile: look again
    oldest->answer.reset();
    oldest->dropped = true;
    back = std::move(oldest->budget);
  }
  back->give();
  return true;
}

namespace {

// A "read" job's fetch holds what it uses (the session, the stop signal, the piece), never the
// file: a file closed mid-read stops its fetches, whose jobs then leave the session at once, and
// nothing writes into the gone file.
net::awaitable<void> fetchPiece(driveHub& hub, std::shared_ptr<driveSession> s,
                                std::shared_ptr<net::Cancellation> stop, std::shared_ptr<drivePiece> piece,
                                driveCommand cmd) {
  driveContext c;
  c.cancellation = stop.get();
  std::shared_ptr<drivePayload> none;
  auto answer = co_await hub.ask(std::move(s), c, std::move(none), std::move(cmd));
  {
    std::lock_guard lock(piece->mu);
    piece->answer = std::move(answer);
    piece->touched = steadyClock::now();
  }
  piece->done.wake();
}

// The piece's answer once it has one; nullopt when the budget took it back first. From here on
// the piece is its reader's until the reader has copied from it.
net::awaitable<std::optional<driveAnswer>> awaitPiece(drivePiece& piece) {
  for (;;) {
    {
      std::lock_guard lock(piece.mu);
      if (piece.dropped) co_return std::nullopt;
      piece.wanted = true;
      if (piece.answer) co_return std::move(*piece.answer);
    }
    co_await piece.done.sleep();
  }
}

// An open phone file: the phone's last read answer is held, so reads inside it cost no job. The
// held answer counts against the server's budget, which may take it back while the reader is
// away: the reader then asks the phone for it again.
class driveReadFile : public webdav::ReadFile {
 public:
  driveReadFile(driveFS& fs, const webdav::Context& ctx, std::string path, driveInfo info)
      : fs_(fs), ctx_(ctx), path_(std::move(path)), drive_(std::move(info)), info_(driveFileInfo(drive_)) {}
  ~driveReadFile() override { stopAhead(); }

  const webdav::FileInfo& info() const override { return info_; }

  void willRead(std::uint64_t offset, std::uint64_t length) override {
    auto size = drive_.size > 0 ? static_cast<std::uint64_t>(drive_.size) : 0;
    offset = std::min(offset, size);
    spanStart_ = offset;
    spanEnd_ = offset + std::min(length, size - offset);
  }

  // What the writer is handed is copied out of the held answer in small parts, so a writer
  // that the client keeps waiting holds no more than that.
  bool viewable() const override { return true; }

  net::awaitable<webdav::Result<std::string_view>> view(std::uint64_t offset, std::size_t max) override {
    part_.resize(std::min(max, viewPart));
    auto got = co_await copyAt(offset, std::span<char>(part_.data(), part_.size()));
    if (!got) {
      failed();
      co_return std::unexpected(got.error());
    }
    co_return std::string_view(part_.data(), *got);
  }

  net::awaitable<webdav::Result<std::size_t>> read(std::uint64_t offset, std::span<char> buffer) override {
    auto got = co_await copyAt(offset, buffer);
    if (!got) failed();
    co_return got;
  }

 private:
  static constexpr std::size_t viewPart = 64 * 1024;

  void failed() {
    if (ctx_.cancelled()) return;
    if (auto* op = journaled(ctx_)) op->readErr.store(true);
  }

  // Copies what the held answer has at offset, if it still has it.
  std::optional<std::size_t> copyHeld(std::uint64_t offset, std::span<char> to) {
    if (!held_) return std::nullopt;
    std::lock_guard lock(held_->mu);
    if (!held_->answer || !*held_->answer) return std::nullopt;
    const std::string& bytes = **held_->answer;
    if (offset < held_->offset || offset - held_->offset >= bytes.size()) return std::nullopt;
    auto from = offset - held_->offset;
    auto n = std::min<std::uint64_t>(bytes.size() - from, to.size());
    std::memcpy(to.data(), bytes.data() + from, static_cast<std::size_t>(n));
    held_->wanted = false;
    held_->touched = steadyClock::now();
    return static_cast<std::size_t>(n);
  }

  // Up to to.size() bytes at offset out of the held answer, fetching the piece that holds offset
  // first.
  net::awaitable<webdav::Result<std::size_t>> copyAt(std::uint64_t offset, std::span<char> to) {
    if (drive_.directory) co_return std::unexpected(fsError::invalid);
    auto size = static_cast<std::uint64_t>(drive_.size);
    if (to.empty() || offset >= size) co_return std::size_t{0};
    bool inspect = ctx_.values.get<driveMetadata>() != nullptr;
    auto n = copyHeld(offset, to);
    // A fetched piece stays its reader's until the first copy, so a second look always finds it.
    for (int fetches = 0; !n && fetches < 2; ++fetches, n = copyHeld(offset, to)) {
      held_.reset();
      bool fetched = false;
      if (!inspect && offset >= spanStart_ && offset < spanEnd_) {
        auto ahead = co_await fetchAhead(offset);
        if (!ahead) co_return std::unexpected(ahead.error());
        fetched = *ahead;
      }
      if (!fetched) {
        auto want = std::min<std::uint64_t>(size - offset, driveReadPiece);
        if (inspect) want = std::min<std::uint64_t>(want, to.size());
        auto cmd = readCommand(offset, want);
        cmd.inspect = inspect;
        auto body = co_await fs_.query(ctx_, std::move(cmd));
        if (!body) co_return std::unexpected(body.error());
        if (body->empty()) co_return std::unexpected(fsError::incomplete);
        auto piece = std::make_shared<drivePiece>(co_await asio::this_coro::executor);
        piece->offset = offset;
        piece->size = body->size();
        piece->answer = std::move(*body);
        piece->wanted = true;
        fs_.pieces()->need(piece);
        held_ = std::move(piece);
      }
    }
    if (!n) co_return std::unexpected(fsError::incomplete);
    if (!inspect) {
      if (auto s = fs_.session())
        fs_.hub().record(*s, "从手机读取", path_, drive_.size, static_cast<std::int64_t>(offset + *n));
    }
    co_return *n;
  }

  driveCommand readCommand(std::uint64_t offset, std::uint64_t size) const {
    driveCommand cmd;
    cmd.op = "read";
    cmd.path = path_;
    cmd.offset = static_cast<std::int64_t>(offset);
    cmd.size = static_cast<std::int64_t>(size);
    cmd.total = drive_.size;
    return cmd;
  }

  // Makes the piece starting at offset the held one, keeping the following pieces of the span in
  // flight. False when no piece could be sent (the session is gone): the plain read reports it.
  net::awaitable<webdav::Result<bool>> fetchAhead(std::uint64_t offset) {
    auto ex = co_await asio::this_coro::executor;
    // The reader left the order it announced: what is in flight is for other bytes.
    if (!ahead_.empty() && ahead_.front()->offset != offset) stopAhead();
    if (ahead_.empty()) startAhead(offset);
    sendAhead(ex, true);
    if (ahead_.empty()) co_return false;
    auto piece = ahead_.front();
    auto answer = co_await awaitPiece(*piece);
    if (!answer) {
      // Taken back before its reader came for it: ask again, this time for a reader that waits.
      stopAhead();
      startAhead(offset);
      sendAhead(ex, true);
      if (ahead_.empty()) co_return false;
      piece = ahead_.front();
      answer = co_await awaitPiece(*piece);
      if (!answer) co_return false;
    }
    ahead_.pop_front();
    if (!*answer || (*answer)->empty()) {
      stopAhead();
      if (!*answer) co_return std::unexpected(driveError(answer->error()));
      co_return std::unexpected(fsError::incomplete);
    }
    auto got = (*answer)->size();
    if (got < piece->size) {
      // A short answer is used as far as it goes; the rest of its piece is asked for next.
      auto rest = std::make_shared<drivePiece>(ex);
      rest->offset = piece->offset + got;
      rest->size = piece->size - got;
      fs_.pieces()->need(rest);
      if (!send(ex, rest)) {
        stopAhead();
      } else {
        ahead_.push_front(rest);
      }
    }
    {
      std::lock_guard lock(piece->mu);
      piece->answer = std::move(*answer);
    }
    held_ = std::move(piece);
    sendAhead(ex, false);
    co_return true;
  }

  void startAhead(std::uint64_t offset) {
    stop_ = std::make_shared<net::Cancellation>();
    if (ctx_.request.cancellation)
      stopOnCancel_ = ctx_.request.cancellation->onCancel([stop = stop_] { stop->cancel(); });
    next_ = offset;
  }

  // Tops the pieces in flight up to driveReadAhead, inside the span only, while the server's
  // budget has room; the piece the reader waits for right now goes in any case.
  void sendAhead(const asio::any_io_executor& ex, bool waiting) {
    while (stop_ && ahead_.size() < driveReadAhead && next_ < spanEnd_) {
      auto piece = std::make_shared<drivePiece>(ex);
      if (waiting && ahead_.empty()) fs_.pieces()->need(piece);
      else if (!fs_.pieces()->take(piece)) return;
      piece->offset = next_;
      piece->size = std::min<std::uint64_t>(spanEnd_ - next_, driveReadPiece);
      if (!send(ex, piece)) return;
      next_ += piece->size;
      ahead_.push_back(std::move(piece));
    }
  }

  bool send(const asio::any_io_executor& ex, const std::shared_ptr<drivePiece>& piece) {
    auto s = fs_.session();
    if (!s) return false;
    asio::co_spawn(ex,
                   fetchPiece(fs_.hub(), std::move(s), stop_, piece, readCommand(piece->offset, piece->size)),
                   [piece](std::exception_ptr e) {
                     if (!e) return;
                     {
                       std::lock_guard lock(piece->mu);
                       if (!piece->answer) piece->answer = std::unexpected(driveFailure::phone);
                     }
                     piece->done.wake();
                   });
    return true;
  }

  // Ends every fetch in flight; their jobs leave the session as soon as they notice.
  void stopAhead() {
    stopOnCancel_.reset();
    if (stop_) stop_->cancel();
    stop_.reset();
    ahead_.clear();
  }

  driveFS& fs_;
  webdav::Context ctx_;
  std::string path_;
  driveInfo drive_;
  webdav::FileInfo info_;
  std::shared_ptr<drivePiece> held_;  // the answer the reader copies from
  std::string part_;                  // what view() lends out
  // The span the reader announced and the pieces sent ahead into it, oldest first.
  std::uint64_t spanStart_ = 0;
  std::uint64_t spanEnd_ = 0;
  std::uint64_t next_ = 0;  // the first byte no piece in flight covers
  std::deque<std::shared_ptr<drivePiece>> ahead_;
  std::shared_ptr<net::Cancellation> stop_;
  std::unique_ptr<net::Cancellation::Registration> stopOnCancel_;
};

// A write that is not an upload (LOCK on an unmapped URL): nothing reaches the phone.
class driveEmptyFile : public webdav::WriteFile {
 public:
  net::awaitable<webdav::Outcome> write(std::string_view) override {
    co_return std::unexpected(fsError::permission);
  }
  net::awaitable<webdav::Result<bool>> commit() override { co_return true; }
  net::awaitable<void> abort() override { co_return; }
};

std::string hexDigest(const unsigned char* d, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

}  // namespace

// An upload staged in a local file and hashed as it is written; complete, it goes to the phone
// as one "put" job. The staging file never outlives the request.
class driveUpload : public webdav::WriteFile {
 public:
  driveUpload(driveFS& fs, const webdav::Context& ctx, std::string path, stagingFile file)
      : fs_(fs),
        ctx_(ctx),
        path_(std::move(path)),
        file_(std::move(file)),
        payload_(std::make_shared<drivePayload>(file_.fd)),
        digest_(EVP_MD_CTX_new()) {
    if (digest_) EVP_DigestInit_ex(digest_, EVP_sha256(), nullptr);
  }
  ~driveUpload() override {
    discard();
    if (digest_) EVP_MD_CTX_free(digest_);
  }

  net::awaitable<webdav::Outcome> write(std::string_view piece) override {
    if (err_) co_return std::unexpected(*err_);
    auto work = [&]() -> webdav::Outcome {
      if (!digest_ || EVP_DigestUpdate(digest_, piece.data(), piece.size()) != 1)
        return std::unexpected(fsError::io);
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t n =
            ::pwrite(file_.fd, piece.data() + done, piece.size() - done, static_cast<off_t>(written_ + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(errno == ENOSPC || errno == EDQUOT ? fsError::noSpace : fsError::io);
        }
        done += static_cast<std::size_t>(n);
      }
      written_ += done;
      return {};
    };
    auto outcome = co_await net::offload(work);
    if (!outcome) err_ = outcome.error();
    co_return outcome;
  }

  net::awaitable<webdav::Result<bool>> commit() override {
    auto outcome = co_await send();
    discard();
    co_return outcome;
  }

  net::awaitable<void> abort() override {
    // Without a failed write of our own, the upload stopped because its body broke off: the
    // connection to Finder is gone, and the journal counts the request as cancelled.
    if (!err_) {
      if (auto* op = journaled(ctx_)) op->cutOff = true;
    }
    discard();
    co_return;
  }

 private:
  net::awaitable<webdav::Result<bool>> send() {
    if (err_) co_return std::unexpected(*err_);
    // Finder's metadata files are taken and dropped.
    if (macMetadata(path_)) co_return true;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!digest_ || EVP_DigestFinal_ex(digest_, md, &len) != 1) co_return std::unexpected(fsError::io);
    driveCommand cmd;
    cmd.op = "put";
    cmd.path = path_;
    cmd.size = static_cast<std::int64_t>(written_);
    cmd.digest = hexDigest(md, len);
    driveContext c = contextOf(ctx_);
    // A session that ended while the body arrived fails the put like a refusal: the copy is
    // kept all the same, so the upload can be retried.
    auto s = fs_.session();
    driveAnswer answer = std::unexpected(driveFailure::permission);
    if (s) answer = co_await fs_.hub().ask(std::move(s), c, payload_, std::move(cmd));
    auto* op = journaled(ctx_);
    if (!answer) {
      if (op && op->journal) {
        auto keep = [&] { return preserveUpload(*op->journal, file_, op->entry); };
        op->entry.staged = co_await net::offload(keep);
      }
      co_return std::unexpected(driveError(answer.error()));
    }
    if (op) {
      op->committed = true;
      if (auto value = parseOne(*answer); value && value->is_object()) {
        bool unchanged = false;
        std::vector<fieldRef> fields{{"unchanged", &unchanged}};
        if (decodeFields(*value, fields, false)) op->unchanged = unchanged;
      }
    }
    co_return true;
  }

  // The named staging file goes; the descriptor closes with the last holder of the payload.
  void discard() {
    if (!file_.path.empty()) {
      ::unlink(file_.path.c_str());
      file_.path.clear();
    }
    payload_.reset();
  }

  driveFS& fs_;
  webdav::Context ctx_;
  std::string path_;
  stagingFile file_;
  std::shared_ptr<drivePayload> payload_;
  EVP_MD_CTX* digest_;
  std::uint64_t written_ = 0;
  std::optional<fsError> err_;
};

net::awaitable<webdav::Result<std::unique_ptr<webdav::ReadFile>>> driveFS::openRead(
    const webdav::Context& ctx, std::string name) {
  auto path = drivePath(name);
  if (!path) co_return std::unexpected(fsError::permission);
  auto info = co_await statInfo(ctx, *path);
  if (!info) {
    auto* op = journaled(ctx);
    if (op && !ctx.cancelled()) {
      op->entry.reason = info.error() == fsError::notFound     ? "missing"
                         : info.error() == fsError::permission ? "unavailable"
                                                               : "source";
    }
    co_return std::unexpected(info.error());
  }
  if (auto* v = ctx.values.get<driveReadValidation>(); v && v->validators)
    validateRead(*v->validators, ctx.request, driveETag(*info));
  std::unique_ptr<webdav::ReadFile> file =
      std::make_unique<driveReadFile>(*this, ctx, *path, std::move(*info));
  co_return file;
}

net::awaitable<webdav::Result<std::unique_ptr<webdav::WriteFile>>> driveFS::create(const webdav::Context& ctx,
                                                                                   std::string name) {
  auto path = drivePath(name);
  auto s = session();
  if (!path || !s || !s->writable || *path == "/") co_return std::unexpected(fsError::permission);
  if (!ctx.values.get<driveBody>()) {
    std::unique_ptr<webdav::WriteFile> empty = std::make_unique<driveEmptyFile>();
    co_return empty;
  }
  auto make = [&] { return cache_.create(hub_.spool()); };
  auto staged = co_await net::offload(make);
  if (!staged) co_return std::unexpected(fsError::io);
  std::unique_ptr<webdav::WriteFile> file =
      std::make_unique<driveUpload>(*this, ctx, *path, std::move(*staged));
  co_return file;
}

net::awaitable<webdav::Outcome> driveFS::mkdir(const webdav::Context& ctx, std::string name) {
  auto path = drivePath(name);
  if (!path || *path == "/" || macMetadata(*path)) co_return std::unexpected(fsError::permission);
  driveCommand cmd;
  cmd.op = "mkdir";
  cmd.path = *path;
  auto done = co_await query(ctx, std::move(cmd));
  if (!done) co_return std::unexpected(done.error());
  co_return webdav::Outcome{};
}

net::awaitable<webdav::Outcome> driveFS::remove(const webdav::Context& ctx, std::string name) {
  auto path = drivePath(name);
  if (!path || *path == "/") co_return std::unexpected(fsError::permission);
  if (macMetadata(*path)) co_return webdav::Outcome{};
  driveCommand cmd;
  cmd.op = "delete";
  cmd.path = *path;
  auto done = co_await query(ctx, std::move(cmd));
  if (!done) co_return std::unexpected(done.error());
  co_return webdav::Outcome{};
}

net::awaitable<webdav::Outcome> driveFS::rename(const webdav::Context& ctx, std::string fromName,
                                                std::string toName) {
  auto from = drivePath(fromName);
  auto to = drivePath(toName);
  if (!from || !to || *from == "/" || *to == "/" || macMetadata(*from) || macMetadata(*to))
    co_return std::unexpected(fsError::permission);
  driveCommand cmd;
  cmd.op = "move";
  cmd.path = *from;
  cmd.to = *to;
  auto done = co_await query(ctx, std::move(cmd));
  if (!done) co_return std::unexpected(done.error());
  co_return webdav::Outcome{};
}

}  // namespace ostrane
