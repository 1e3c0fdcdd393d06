// The phone's drive as a WebDAV file system: every file-system step becomes a drive job.
//
// Paths go through the drive's path rules before any job; macOS metadata names are answered
// here without a job. Each request asks the phone as little as it can: a PROPFIND carries a
// metadata map so what a listing learned is not asked again, an open file holds the phone's last
// read answer (up to 1 MiB) so the handler's small reads cost no further job, a read of a known
// span keeps a few pieces in flight but never asks for a byte outside it, and an upload is
// staged locally while it is hashed and reaches the phone as one "put" job once complete.
#pragma once

#include "engine/drive.hpp"
#include "engine/finder_cache.hpp"

#include <webdav/filesystem.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ostrane {

// A file or folder as the phone describes it (a "stat" answer, an item of a "list" answer).
struct driveInfo {
  std::string version;        // "version"; may be empty
  std::string name;           // "name"
  std::int64_t size = 0;      // "size"
  std::int64_t modified = 0;  // "modified", milliseconds since 1970 UTC
  bool directory = false;     // "directory"
};

// Keys without regard to case, unknown keys ignored, absent keys zero.
Result<driveInfo> driveInfoOf(const nlohmann::json& value);
Result<driveInfo> parseDriveInfo(std::string_view text);
Result<std::vector<driveInfo>> parseDriveList(std::string_view text);
// The quoted entity tag "v-<modified>-<size>-<version bytes>" in lowercase hex; empty without a
// version (the handler then makes its own).
std::string driveETag(const driveInfo& info);
webdav::FileInfo driveFileInfo(const driveInfo& info);

// Request values the mount server attaches (webdav::Values, keyed by type).
// PUT: the request is an upload, so opening the path for writing stages the body.
struct driveBody {};
// PROPFIND: what this request has learned of paths, so no path is asked twice.
struct driveMetadata {
  std::map<std::string, driveInfo> entries;
};
class readValidators;
// GET and HEAD: the mount's first-seen tags, which decide whether time validators stay.
struct driveReadValidation {
  std::shared_ptr<readValidators> validators;
};

inline constexpr std::size_t driveReadPiece = 1048576;
// Read jobs one open file keeps in flight inside the span its reader announced: the phone answers
// pieces while earlier ones travel to the client. More than a phone keeps polls, so a poll that
// ends finds the next job queued instead of waiting for the reader to take a piece. One read's
// queued jobs leave room in the session's queue of 24 for other requests' jobs.
inline constexpr std::size_t driveReadAhead = 16;
// Pieces the reads of one mount server hold between them: those in flight, those answered ahead
// and the one each reader is writing out. Two reads at full depth fit. Readers that stop taking
// bytes therefore pin no more than this many between them, whatever their number: a read that
// needs a piece takes one back from the reader that left its piece alone the longest.
inline constexpr std::size_t driveServerPieces = 2 * (driveReadAhead + 1);

class drivePieceBudget;

// One piece of a phone file in the engine: a read job's answer on its way, answered ahead of its
// reader, or being written out by it.
struct drivePiece {
  explicit drivePiece(const boost::asio::any_io_executor& ex) : done(ex) {}
  ~drivePiece();
  drivePiece(const drivePiece&) = delete;
  drivePiece& operator=(const drivePiece&) = delete;

  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::mutex mu;
  // The server's budget this piece counts against until it is gone or taken back.
  std::shared_ptr<drivePieceBudget> budget;  // guarded by mu
  std::optional<driveAnswer> answer;         // guarded by mu
  // Its reader waits for it or has not copied from it yet: it is not taken back.
  bool wanted = false;  // guarded by mu
  // The budget took the answer back: the reader asks the phone again.
  bool dropped = false;                           // guarded by mu
  std::chrono::steady_clock::time_point touched;  // guarded by mu: answered or last copied from
  driveWakeup done;
};

// The pieces of one server's reads.
class drivePieceBudget : public std::enable_shared_from_this<drivePieceBudget> {
 public:
  explicit drivePieceBudget(std::size_t limit) : limit_(limit) {}
  // A piece sent ahead of its reader: only while the limit has room.
  bool take(const std::shared_ptr<drivePiece>& piece);
  // A piece its reader cannot go on without. At the limit, the answered piece left alone the
  // longest is taken back first; past the limit only while every piece is in flight or in use,
  // which readers that stopped taking never are for long.
  void need(const std::shared_ptr<drivePiece>& piece);
  void give() { used_.fetch_sub(1); }
  std::size_t used() const { return used_.load(); }

 private:
  void hold(const std::shared_ptr<drivePiece>& piece);
  bool takeBack();  // with mu_ held

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  std::mutex mu_;
  std::vector<std::weak_ptr<drivePiece>> held_;  // guarded by mu_
};

class driveFS : public webdav::FileSystem {
 public:
  // The session is held weakly: it owns the mount server that owns this file system.
  driveFS(driveHub& hub, std::weak_ptr<driveSession> session, const finderCache& cache)
      : hub_(hub), session_(std::move(session)), cache_(cache) {}

  net::awaitable<webdav::Result<webdav::FileInfo>> stat(const webdav::Context& ctx,
                                                        std::string path) override;
  net::awaitable<webdav::Result<std::vector<webdav::FileInfo>>> list(const webdav::Context& ctx,
                                                                     std::string path) override;
  net::awaitable<webdav::Result<std::unique_ptr<webdav::ReadFile>>> openRead(const webdav::Context& ctx,
                                                                             std::string path) override;
  net::awaitable<webdav::Result<std::unique_ptr<webdav::WriteFile>>> create(const webdav::Context& ctx,
                                                                            std::string path) override;
  net::awaitable<webdav::Outcome> mkdir(const webdav::Context& ctx, std::string path) override;
  net::awaitable<webdav::Outcome> remove(const webdav::Context& ctx, std::string path) override;
  net::awaitable<webdav::Outcome> rename(const webdav::Context& ctx, std::string from,
                                         std::string to) override;

  driveHub& hub() const { return hub_; }
  const std::shared_ptr<drivePieceBudget>& pieces() const { return pieces_; }
  // The session, or null once it is gone.
  std::shared_ptr<driveSession> session() const { return session_.lock(); }

  // One job without payload for this session under the request's cancellation.
  net::awaitable<webdav::Result<std::string>> query(const webdav::Context& ctx, driveCommand cmd);
  net::awaitable<webdav::Result<driveInfo>> statInfo(const webdav::Context& ctx, const std::string& path);

 private:
  friend class driveUpload;
  driveHub& hub_;
  std::weak_ptr<driveSession> session_;
  const finderCache& cache_;
  std::shared_ptr<drivePieceBudget> pieces_ = std::make_shared<drivePieceBudget>(driveServerPieces);
};

webdav::Error driveError(driveFailure f);

}  // namespace ostrane
