/*
 * Keeps the tasks in memory by device and answers list requests with nothing new, just the
 * changes, or the full list. Each real change takes the next serial number and a slot in a ring of
 * recent changes, and a client's revision text tells how far back its copy is. The first snapshot
 * fills the catalog through the caller's scan; encoded and encodedAtHand add JSON text and keep
 * full lists for reuse. The maps, the ring and the counters are shared under mu, which the public
 * entry points take themselves.
 */
#include "engine/task_catalog.hpp"

#include "engine/json.hpp"
#include "engine/store_files.hpp"

#include <algorithm>
#include <charconv>

namespace ostrane {

std::string revisionNumber(std::uint64_t n) {
  // 64 bits need at most 16 hex digits, so to_chars cannot run out of room. It writes no
  // terminator, hence the end pointer.
  char buf[17];
  auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return std::string(buf, r.ptr);
}

std::optional<std::uint64_t> parseRevisionNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Any bit among the top four would be shifted out by the multiplication. Sixteen digits such
    // as "ffffffffffffffff" still pass, a seventeenth does not.
    if (n >> 60) return std::nullopt;  // one more digit would not fit in 64 bits
    n = n * 16 + static_cast<std::uint64_t>(d);
  }
  return n;
}

// Needs the owners map to exist and mu to be held. Saving an identical task changes nothing, so
// clients' revisions stay valid.
void taskCatalog::record(const task& t) {
  auto& owner = (*owners_)[t.device];
  auto it = owner.tasks.find(t.id);
  if (it != owner.tasks.end() && it->second == t) return;
  if (it == owner.tasks.end()) ++count_;
  owner.tasks[t.id] = t;
  ++serial_;
  owner.revision = serial_;
  // Serial numbers start at 1, so change 1 lands in slot 0, and after ringSize changes the oldest
  // slot is overwritten.
  recent_[(serial_ - 1) % ringSize] = t;
}

std::string taskCatalog::prefix(const std::string& device) const {
  return device.empty() ? epoch_ + "--" : epoch_ + "-" + device + "-";
}

std::string taskCatalog::currentRevision(const std::string& device) const {
  // A device's revision is the serial of its own last change, so other devices' changes leave it
  // alone: with the last change at 5 and the serial at 9, it stays 5. A device without tasks gets
  // 0.
  std::uint64_t number = serial_;
  if (!device.empty()) {
    auto it = owners_->find(device);
    number = it != owners_->end() ? it->second.revision : 0;
  }
  return prefix(device) + revisionNumber(number);
}

bool taskCatalog::deltaReaches(std::string_view text) const {
  auto n = parseRevisionNumber(text);
  // Checked in this order so that serial - n never wraps.
  return n && *n < serial_ && serial_ - *n <= ringSize;
}

std::optional<std::vector<task>> taskCatalog::delta(const std::string& device, std::string_view text) const {
  if (!deltaReaches(text)) return std::nullopt;
  auto n = parseRevisionNumber(text);
  std::map<std::string, const task*> filed;
  for (std::uint64_t change = *n + 1; change <= serial_; ++change) {
    const task& entry = recent_[(change - 1) % ringSize];
    if (!device.empty() && entry.device != device) continue;
    // Later changes replace earlier ones under the same id, so a task changed several times
    // appears once, in its newest form. The map also puts the result in id order.
    filed[entry.id] = &entry;
  }
  std::vector<task> out;
  out.reserve(filed.size());
  for (auto& [id, t] : filed) out.push_back(*t);
  return out;
}

Result<taskSnapshot> taskCatalog::snapshot(const std::string& device, std::string_view clientRevision,
                                           bool wantDelta,
                                           const std::function<Result<std::vector<task>>()>& scan) {
  taskSnapshot snap;
  {
    std::lock_guard lock(mu);
    if (!owners_) {
      // The scan runs with mu held, so no change can slip in between reading the tasks and filing
      // them. If it fails, owners_ stays empty and the next call scans again.
      auto scanned = scan();
      if (!scanned) return fail(scanned.error());
      // A fresh random epoch gives all revisions a new prefix. One handed out before this load no
      // longer matches, so its client gets a full list rather than a delta counted on other
      // serials.
      epoch_ = randomHex(16);
      serial_ = 0;
      count_ = 0;
      owners_.emplace();
      fullLists_.clear();
      recent_.fill(task{});
      for (const auto& t : *scanned) record(t);
    }
    std::uint64_t number = serial_;
    const ownerTasks* owner = nullptr;
    if (!device.empty()) {
      auto it = owners_->find(device);
      if (it != owners_->end()) owner = &it->second;
      number = owner ? owner->revision : 0;
    }
    const std::string pre = prefix(device);
    snap.revision = pre + revisionNumber(number);
    // An unset tasks means the client is up to date, which differs from an empty list.
    if (clientRevision == snap.revision) return snap;
    if (wantDelta && clientRevision.starts_with(pre)) {
      if (auto changed = delta(device, clientRevision.substr(pre.size()))) {
        snap.tasks = std::move(*changed);
        snap.delta = true;
        return snap;  // already in id order
      }
    }
    std::vector<task> all;
    if (device.empty()) {
      all.reserve(count_);
      for (auto& [dev, o] : *owners_)
        for (auto& [id, t] : o.tasks) all.push_back(t);
    } else if (owner) {
      all.reserve(owner->tasks.size());
      for (auto& [id, t] : owner->tasks) all.push_back(t);
    }
    snap.tasks = std::move(all);
  }
  // Tasks gathered from several devices come grouped by device, so they are sorted by id here, on
  // the copy and after the lock is released.
  std::sort(snap.tasks->begin(), snap.tasks->end(), [](const task& a, const task& b) { return a.id < b.id; });
  return snap;
}

Result<encodedListing> taskCatalog::encoded(const std::string& device, std::string_view clientRevision,
                                            bool wantDelta,
                                            const std::function<Result<std::vector<task>>()>& scan) {
  // A full list whose encoding is kept is answered without copying a single task.
  {
    std::lock_guard lock(mu);
    if (owners_) {
      auto kept = fullLists_.find(device);
      if (kept != fullLists_.end()) {
        std::string current = currentRevision(device);
        const std::string pre = prefix(device);
        bool answersDelta =
            wantDelta && clientRevision.starts_with(pre) && deltaReaches(clientRevision.substr(pre.size()));
        // The kept text serves only a client that needs a full list: one already current gets no
        // tasks, and one within reach of the ring gets the shorter delta from snapshot.
        if (clientRevision != current && !answersDelta && kept->second.first == current)
          return encodedListing{current, kept->second.second, false};
      }
    }
  }
  auto snap = snapshot(device, clientRevision, wantDelta, scan);
  if (!snap) return fail(snap.error());
  encodedListing out{snap->revision, nullptr, snap->delta};
  if (!snap->tasks) return out;
  // Encoded outside the lock: task writes go on meanwhile, and a list that is stale by then is
  // still answered (under its own revision) but not kept.
  jsonWriter j;
  j.beginArray();
  for (auto& t : *snap->tasks) t.writeJson(j);
  j.endArray();
  auto text = std::make_shared<const std::string>(j.text());
  out.tasks = text;
  if (!snap->delta) {
    std::lock_guard lock(mu);
    // A change made during encoding moves the revision, and then the text is not kept. Deltas are
    // never kept, as they fit only one starting revision.
    if (owners_ && currentRevision(device) == snap->revision) fullLists_[device] = {snap->revision, text};
  }
  return out;
}

std::optional<encodedListing> taskCatalog::encodedAtHand(const std::string& device,
                                                         std::string_view clientRevision, bool wantDelta) {
  // The lock may be held across a flushed file write: never wait for it here.
  std::unique_lock lock(mu, std::try_to_lock);
  // No value means the answer is not at hand, because the lock is busy, nothing is loaded or no
  // current full list is kept; encoded can still produce it. A result with null tasks means
  // unchanged.
  if (!lock.owns_lock() || !owners_) return std::nullopt;
  encodedListing out{currentRevision(device), nullptr, false};
  if (clientRevision == out.revision) return out;
  const std::string pre = prefix(device);
  if (wantDelta && clientRevision.starts_with(pre)) {
    if (auto changed = delta(device, clientRevision.substr(pre.size()))) {
      jsonWriter j;
      j.beginArray();
      for (auto& t : *changed) t.writeJson(j);
      j.endArray();
      out.tasks = std::make_shared<const std::string>(j.text());
      out.delta = true;
      return out;
    }
  }
  auto kept = fullLists_.find(device);
  if (kept == fullLists_.end() || kept->second.first != out.revision) return std::nullopt;
  out.tasks = kept->second.second;
  return out;
}

}  // namespace ostrane
