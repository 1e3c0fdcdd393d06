// The Finder journal: what Finder read from and wrote to a mounted phone drive, kept in an
// append-only events.jsonl so the desktop application can show a history, retry an upload the
// phone did not take and mark failures as dealt with.
#pragma once

#include "engine/errors.hpp"
#include "engine/json.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ostrane {

// One row; a line of events.jsonl and an item of GET /admin/finder-history.
struct finderEntry {
  std::string id;
  std::string group;
  std::string owner;
  std::string deviceName;
  std::string path;
  std::string method;  // "GET" or "PUT"
  sysTime start{};
  sysTime end{};
  std::int64_t status = 0;
  bool staged = false;
  std::string reason;  // failed reads: "missing", "unavailable", "source", "short", "http"
  bool resolved = false;

  void writeJson(jsonWriter& w) const;
  // A read failure (GET with a reason).
  bool failedRead() const { return method == "GET" && !reason.empty(); }
  // Resolved, or a success, or a finished read: may be cleared.
  bool settled() const { return resolved || status < 400 || (method == "GET" && reason.empty()); }
};

class finderJournal {
 public:
  // Creates <root>/finder-history and replays events.jsonl; a torn last line is cut off.
  static Result<std::unique_ptr<finderJournal>> open(const std::string& root);

  // Groups and appends a finished row, or folds a repeated read failure into the pending one.
  Status finish(finderEntry row);
  // A whole successful read (status 200) of a file: resolves its pending failed read, if that
  // failure ended no later than this read started.
  void resolveRead(const std::string& owner, const std::string& path, sysTime readStart);
  // Marks a failed row dealt with; its kept copy is deleted.
  Status resolve(const std::string& id);
  // Removes settled rows of a method (of one owner, or of all when owner is empty).
  Status clearHistory(const std::string& owner, const std::string& method);

  // Retry bookkeeping: the row must exist, be unresolved, staged and not already retrying
  // (errConflict otherwise); it stays busy until endRetry.
  Result<finderEntry> beginRetry(const std::string& id);
  void endRetry(const std::string& id);

  // The kept copy of a row: <dir>/<id><extension>, the extension only when at most 13 bytes.
  std::string payload(const finderEntry& row) const;
  const std::string& dir() const { return dir_; }
  std::uint64_t version() const;
  // All rows, newest end first.
  std::vector<finderEntry> list() const;

  // The state answer's "finderReads" and "finderRevision".
  void writeStateFields(jsonWriter& w) const;

  std::atomic<std::uint64_t> readCompleted{0};
  std::atomic<std::uint64_t> readAbandoned{0};
  std::atomic<std::uint64_t> readFailures{0};

 private:
  explicit finderJournal(std::string dir) : dir_(std::move(dir)) {}
  Status appendLocked(const finderEntry& row);
  void applyLocked(const finderEntry& row);
  std::string eventsPath() const { return dir_ + "/events.jsonl"; }

  std::string dir_;
  mutable std::mutex mu_;
  std::map<std::string, finderEntry> rows_;
  std::map<std::pair<std::string, std::string>, finderEntry> recent_;  // (owner, method)
  std::set<std::string> busy_;
  std::uint64_t revision_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> pendingReads_;  // (owner, path) -> id
};

// Parses one journal line (keys without regard to case, unknown keys ignored).
Result<finderEntry> parseFinderEntry(std::string_view line);

}  // namespace ostrane
