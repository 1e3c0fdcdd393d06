/*
 * Keeps a journal of file operations as a log of JSON lines plus maps in memory. A change is
 * appended as a complete new row and then applied to the maps, and open rebuilds them by replaying
 * the lines, so the last line for an id wins. clearHistory is the exception: it rewrites the log
 * without the selected rows. The functions ending in Locked expect the caller to hold mu_, except
 * during open, when nobody else can reach the journal yet.
 */
#include "engine/finder_history.hpp"

#include "engine/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

namespace ostrane {

namespace {

constexpr auto batchGap = std::chrono::seconds(2);

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string encodeLine(const finderEntry& row) {
  jsonWriter w;
  row.writeJson(w);
  return w.finish();
}

}  // namespace

void finderEntry::writeJson(jsonWriter& w) const {
  w.beginObject();
  w.key("id").string(id);
  w.key("group").string(group);
  w.key("owner").string(owner);
  w.key("deviceName").string(deviceName);
  w.key("path").string(path);
  w.key("method").string(method);
  w.key("start").time(start);
  w.key("end").time(end);
  w.key("status").number(status);
  w.key("staged").boolean(staged);
  if (!reason.empty()) w.key("reason").string(reason);
  w.key("resolved").boolean(resolved);
  w.endObject();
}

Result<finderEntry> parseFinderEntry(std::string_view line) {
  auto value = parseOne(line);
  if (!value) return fail(makeError("finder history: invalid line"));
  finderEntry e;
  std::vector<fieldRef> fields{
      {"id", &e.id},         {"group", &e.group},   {"owner", &e.owner},   {"deviceName", &e.deviceName},
      {"path", &e.path},     {"method", &e.method}, {"start", &e.start},   {"end", &e.end},
      {"status", &e.status}, {"staged", &e.staged}, {"reason", &e.reason}, {"resolved", &e.resolved}};
  if (!value->is_object() || !decodeFields(*value, fields, false))
    return fail(makeError("finder history: invalid line"));
  // The id names the kept copy that retry sends and resolve deletes.
  if (!idPattern(e.id)) return fail(makeError("finder history: invalid line"));
  return e;
}

Result<std::unique_ptr<finderJournal>> finderJournal::open(const std::string& root) {
  std::unique_ptr<finderJournal> j(new finderJournal(root + "/finder-history"));
  if (auto st = makeDirs(j->dir_); !st) return fail(st.error());
  std::string path = j->eventsPath();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // No log yet means an empty journal; the first append creates the file.
    if (errno == ENOENT) return j;
    return fail(sysError("open " + path, errno));
  }
  std::string pending;
  std::uint64_t consumed = 0;  // bytes up to the end of the last complete line
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sysError("read " + path, err));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      auto row = parseFinderEntry(std::string_view(pending).substr(0, at));
      // Only an unfinished tail is forgiven. A complete line that does not parse makes open fail
      // and leaves the file as it is.
      if (!row) {
        ::close(fd);
        return fail(row.error());
      }
      j->applyLocked(*row);
      consumed += at + 1;
      pending.erase(0, at + 1);
    }
  }
  // Without the cut, the next append would continue the fragment and form an unreadable line,
  // which would make a later open fail.
  if (!pending.empty()) {
    // A torn last line from a crash: cut it off.
    int rc;
    do rc = ::ftruncate(fd, static_cast<off_t>(consumed));
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int err = errno;
      ::close(fd);
      return fail(makeError("truncate " + path + ": " + std::strerror(err)));
    }
  }
  ::close(fd);
  return j;
}

void finderJournal::applyLocked(const finderEntry& row) {
  rows_[row.id] = row;
  if (row.failedRead()) {
    auto key = std::make_pair(row.owner, row.path);
    if (row.resolved || row.status < 400) {
      auto it = pendingReads_.find(key);
      // Only the row the entry points to may clear it; settling an older row must not hide a newer
      // failure of the same path.
      if (it != pendingReads_.end() && it->second == row.id) pendingReads_.erase(it);
    } else {
      pendingReads_[key] = row.id;
    }
  }
  ++revision_;
}

Status finderJournal::appendLocked(const finderEntry& row) {
  std::string line = encodeLine(row);
  std::string path = eventsPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open " + path, errno));
  // The size before the append is the point to which a partial write is cut back. Holding mu_
  // keeps other appends of this journal from moving it in between.
  off_t end = ::lseek(fd, 0, SEEK_END);
  // One write for the whole line; a partial write is cut back so no torn line stays behind.
  ssize_t n;
  do n = ::write(fd, line.data(), line.size());
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    // Taken before ftruncate and close can change errno. A short write sets no errno, so it is
    // reported as EIO.
    int err = n < 0 ? errno : EIO;
    if (end >= 0) (void)::ftruncate(fd, end);
    ::close(fd);
    return fail(sysError("write " + path, err));
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sysError("sync " + path, err));
  }
  ::close(fd);
  // The maps and the revision follow only after the line has been written and synced, so a failed
  // append leaves them unchanged.
  applyLocked(row);
  return {};
}

Status finderJournal::finish(finderEntry row) {
  std::lock_guard lock(mu_);
  if (row.failedRead()) {
    auto it = pendingReads_.find({row.owner, row.path});
    if (it != pendingReads_.end()) {
      auto& previous = rows_[it->second];
      // A repeated failure takes over the id and group of the pending row, so many attempts on one
      // path stay one entry. A row that ended no later than the pending one is dropped and
      // reported as success, since it would only bring back older facts.
      if (row.end > previous.end) {
        row.id = previous.id;
        row.group = previous.group;
        return appendLocked(row);
      }
      return {};
    }
  }
  row.group = row.id;
  auto recent = recent_.find({row.owner, row.method});
  // Rows of one owner and method share a group while the gap is at most two seconds: after a row
  // that ended at 10.0 s, one starting at 11.5 s joins its group and one starting at 12.5 s opens
  // a new one. The gap counts from the row recorded last, so a long series can stay together.
  if (recent != recent_.end() && row.start <= recent->second.end + batchGap) row.group = recent->second.group;
  if (auto st = appendLocked(row); !st) return st;
  // Set only once the row is in the log. open does not restore this map, so the first row after a
  // restart begins a new group.
  recent_[{row.owner, row.method}] = row;
  return {};
}

void finderJournal::resolveRead(const std::string& owner, const std::string& path, sysTime readStart) {
  std::lock_guard lock(mu_);
  auto it = pendingReads_.find({owner, path});
  if (it == pendingReads_.end()) return;
  auto row = rows_[it->second];
  // A read proves nothing about a failure that ended after it began: one started at 10 s leaves a
  // failure that ended at 12 s pending.
  if (row.end > readStart) return;
  row.resolved = true;
  if (!appendLocked(row)) std::fputs("Ostrane: cannot resolve Finder read\n", stderr);
}

Status finderJournal::resolve(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end()) return fail(errNotFound);
  if (it->second.status < 400) return fail(errConflict);
  if (it->second.resolved) return {};
  // Changes a copy, so that a failed append leaves the stored row as it was.
  auto row = it->second;
  bool wasStaged = row.staged;
  row.resolved = true;
  row.staged = false;
  // The log is updated before the kept copy is deleted. A crash in between leaves an unused file,
  // not a staged row whose copy is gone.
  if (auto st = appendLocked(row); !st) return st;
  if (wasStaged) ::unlink(payload(row).c_str());
  return {};
}

Status finderJournal::clearHistory(const std::string& owner, const std::string& method) {
  std::lock_guard lock(mu_);
  std::vector<std::string> selected;
  for (auto& [id, row] : rows_) {
    // An empty owner selects the rows of all owners.
    if (row.method != method || (!owner.empty() && row.owner != owner)) continue;
    if (row.staged || busy_.contains(id) || !row.settled()) continue;
    // The binary search below needs ascending ids, so this relies on rows_ being walked in that
    // order.
    selected.push_back(id);
  }
  if (selected.empty()) return {};

  std::string tmp;
  int fd = -1;
  std::mt19937_64 rng(std::random_device{}());
  for (int tries = 0; tries < 100 && fd < 0; ++tries) {
    // The temporary file lies in the journal's own folder because rename cannot cross file
    // systems.
    tmp = dir_ + "/.history-" + std::to_string(rng());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return fail(sysError("create " + tmp, errno));
  }
  if (fd < 0) return fail(sysError("create " + tmp, EEXIST));
  std::string out;
  // Starts out as success, so the steps below run until one of them fails.
  Status written;
  for (auto& [id, row] : rows_) {
    if (std::binary_search(selected.begin(), selected.end(), id)) continue;
    out += encodeLine(row);
    if (out.size() >= 4096) {
      if (written = writeAll(fd, out); !written) break;
      out.clear();
    }
  }
  if (written && !out.empty()) written = writeAll(fd, out);
  // The new content is synced before the rename; otherwise a crash could leave the log's name on
  // incomplete data.
  if (written && ::fsync(fd) != 0) written = fail(sysError("sync " + tmp, errno));
  if (::close(fd) != 0 && written) written = fail(sysError("close " + tmp, errno));
  if (written && ::rename(tmp.c_str(), eventsPath().c_str()) != 0)
    written = fail(sysError("rename " + tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  (void)syncDir(dir_);
  // Rows leave memory only after the rename has succeeded; on an earlier failure the old log and
  // the maps still agree.
  for (auto& id : selected) rows_.erase(id);
  ++revision_;
  return {};
}

Result<finderEntry> finderJournal::beginRetry(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = rows_.find(id);
  if (it == rows_.end() || it->second.resolved || !it->second.staged || busy_.contains(id))
    return fail(errConflict);
  // Marks the row until endRetry, which has to follow on every outcome: while the mark stands,
  // further retries get a conflict and clearHistory skips the row.
  busy_.insert(id);
  return it->second;
}

void finderJournal::endRetry(const std::string& id) {
  std::lock_guard lock(mu_);
  busy_.erase(id);
}

std::string finderJournal::payload(const finderEntry& row) const {
  std::string_view last = row.path;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string ext;
  // The limit counts the dot, so an extension has at most 12 bytes after it: "photo.jpeg" gives 10
  // - 5 = 5 and keeps ".jpeg". A longer one is left out and the kept copy is named by the id
  // alone.
  if (auto dot = last.rfind('.'); dot != std::string_view::npos && last.size() - dot <= 13)
    ext = std::string(last.substr(dot));
  return dir_ + "/" + row.id + ext;
}

std::uint64_t finderJournal::version() const {
  std::lock_guard lock(mu_);
  return revision_;
}

std::vector<finderEntry> finderJournal::list() const {
  std::vector<finderEntry> out;
  {
    // The lock covers only the copying; the sort, newest end first, runs on the copy without
    // holding up writers.
    std::lock_guard lock(mu_);
    out.reserve(rows_.size());
    for (auto& [id, row] : rows_) out.push_back(row);
  }
  std::stable_sort(out.begin(), out.end(), [](const finderEntry& a, const finderEntry& b) {
    if (a.end != b.end) return a.end > b.end;
    return a.id < b.id;  // a total order for equal times
  });
  return out;
}

// Adds keys to an object the caller has already begun. The counters are loaded one by one, so they
// need not belong to the same moment, and version takes mu_ itself.
void finderJournal::writeStateFields(jsonWriter& w) const {
  w.key("finderReads")
      .beginObject()
      .key("closed")
      .unsignedNumber(readAbandoned.load())
      .key("failed")
      .unsignedNumber(readFailures.load())
      .key("served")
      .unsignedNumber(readCompleted.load())
      .endObject();
  w.key("finderRevision").unsignedNumber(version());
}

}  // namespace ostrane
