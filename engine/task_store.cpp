// The task store: task folders under <root>/tasks, the striped task locks, ownership, control and
// the scan that rebuilds the catalog.
#include "engine/publishing.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

namespace ostrane {

namespace {

// A real folder, not a link to one.
bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::unique_lock<std::mutex> store::lock(const std::string& id) {
  return std::unique_lock<std::mutex>(taskLocks_[taskStripe(id)]);
}

std::string store::partial(const std::string& id) const {
  // The two older places inside the inbox are honoured only for a regular file in a real folder:
  // a link planted in the inbox must never redirect where received bytes are written or what is
  // truncated.
  const std::string legacyFolder = inbox_ + "/" + id;
  const std::string legacy = legacyFolder + "/.ostrane-partial";
  if (isRealDir(legacyFolder) && isRegularFile(legacy)) return legacy;
  const std::string sharedFolder = inbox_ + "/.ostrane-partials";
  const std::string shared = sharedFolder + "/" + id;
  if (isRealDir(sharedFolder) && isRegularFile(shared)) return shared;
  return root_ + "/partials/" + id;
}

Result<task> store::load(const std::string& id) const {
  if (!idPattern(id)) return fail(errInvalid);
  auto doc = readJSON(root_ + "/tasks/" + id + "/task.json");
  if (!doc) {
    if (doc.error().isErrno(ENOENT)) return fail(errNotFound);
    return fail(doc.error());
  }
  auto t = decodeTask(*doc, false);
  if (!t) return fail(makeError("read " + root_ + "/tasks/" + id + "/task.json: not a task record"));
  return t;
}

Status store::persistTask(const task& t, const std::function<Status()>& flushFirst) {
  const std::string folder = root_ + "/tasks/" + t.id;
  const std::string file = folder + "/task.json";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(sysError("stat " + file, errno));
    if (auto made = makeDirs(folder); !made) return made;
    if (auto synced = syncDir(root_ + "/tasks"); !synced) return synced;
  }
  std::string encoded = t.encoded();
  std::optional<preparedRecord> ahead;
  {
    std::lock_guard guard(preparedMu_);
    if (auto it = prepared_.find(t.id); it != prepared_.end()) {
      ahead = std::move(it->second);
      prepared_.erase(it);
    }
  }
  if (ahead) {
    // The record was written and flushed already: renaming it and flushing the folder is the
    // same durable replacement that writeJSON makes.
    if (!flushFirst && ahead->encoded == encoded && ::rename(ahead->temp.c_str(), file.c_str()) == 0)
      return syncDir(folder);
    ::unlink(ahead->temp.c_str());
  }
  return writeJSON(file, encoded, flushFirst);
}

void store::dropPreparedSaves() {
  std::map<std::string, preparedRecord> dropped;
  {
    std::lock_guard guard(preparedMu_);
    dropped.swap(prepared_);
  }
  for (const auto& [id, record] : dropped) ::unlink(record.temp.c_str());
}

void store::removeTaskTemporaries() {
  const std::string tasks = root_ + "/tasks";
  auto list = [](const std::string& folder, auto keep) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (auto* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (keep(name)) names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
  };
  // The name writeJSON gives its temporary file; nothing else in a task folder is touched.
  auto temporary = [](std::string_view name) {
    constexpr std::string_view prefix = ".writing-";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return std::all_of(name.begin() + prefix.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  for (const auto& id : list(tasks, [](std::string_view name) { return idPattern(name); })) {
    const std::string folder = tasks + "/" + id;
    if (!isRealDir(folder)) continue;
    // Best effort: a leftover that stays does no harm.
    for (const auto& name : list(folder, temporary))
      if (isRegularFile(folder + "/" + name)) ::unlink((folder + "/" + name).c_str());
  }
}

void store::prepareSave(const task& t) {
  std::string encoded = t.encoded();
  auto temp = writeFlushedTemporary(root_ + "/tasks/" + t.id + "/task.json", encoded);
  if (!temp) return;
  std::optional<preparedRecord> replaced;
  {
    std::lock_guard guard(preparedMu_);
    auto& slot = prepared_[t.id];
    if (!slot.temp.empty()) replaced = std::move(slot);
    slot = preparedRecord{std::move(encoded), std::move(*temp)};
  }
  if (replaced) ::unlink(replaced->temp.c_str());
}

Status store::save(const task& t, const std::function<Status()>& flushFirst) {
  auto written = persistTask(t, flushFirst);
  std::lock_guard guard(catalog.mu);
  if (!written) {
    // The catalog no longer matches the disk: the next listing rebuilds it with a new epoch.
    catalog.drop();
  } else if (catalog.present()) {
    catalog.record(t);
  }
  return written;
}

Status store::checkOffer(const std::string& batch) const {
  if (batch.empty()) return {};
  const std::string marker = root_ + "/offer-batches/" + batch;
  struct stat st {};
  if (::lstat(marker.c_str(), &st) == 0) return {};
  if (errno == ENOENT) return fail(errNotFound);
  return fail(sysError("stat " + marker, errno));
}

Result<task> store::owned(const std::string& id, const std::string& device,
                          const std::string& direction) const {
  auto t = load(id);
  if (!t) return t;
  if (t->device != device || t->direction != direction) return fail(errNotFound);
  if (auto st = checkOffer(t->batch); !st) return fail(st.error());
  return t;
}

Result<task> store::control(const std::string& id, const std::string& device, const std::string& action) {
  auto guard = lock(id);
  auto loaded = load(id);
  if (!loaded) return loaded;
  task t = std::move(*loaded);
  if (!device.empty() && t.device != device) return fail(errNotFound);
  if (t.complete) return t;
  if (t.direction == "incoming" && !t.target.empty()) {
    // A stop between publishing and recording completion: the file is delivered, so whatever was
    // asked, the task completes. A copy (another volume) or a chosen destination is recognised by
    // its content, not only a shared inode.
    const std::string partialPath = partial(id);
    std::string folder = inbox_;
    if (auto dest = destination(id)) {
      auto slash = dest->rfind('/');
      folder = slash == 0 ? "/" : dest->substr(0, slash);
    }
    if (verifiedOutput(partialPath, folder + "/" + t.target, t)) return finishUpload(std::move(t));
  }
  if (t.state == "canceled" && action != "cancel") return fail(errCanceled);
  if (action == "pause") t.state = "paused";
  else if (action == "cancel") t.state = "canceled";
  else if (action == "resume") t.state.clear();
  else return fail(errInvalid);
  if (t.state == "canceled") {
    // The data file goes before the record is saved: on a disk filled by this very upload, saving
    // needs the space it frees. Best effort: a leftover data file does no harm.
    if (t.direction == "incoming") ::unlink(partial(id).c_str());
    else ::unlink((root_ + "/tasks/" + id + "/source").c_str());
  }
  if (auto st = save(t); !st) return fail(st.error());
  return t;
}

Result<std::vector<task>> store::scanTasks() const {
  const std::string folder = root_ + "/tasks";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return fail(sysError("open " + folder, errno));
  std::vector<std::string> names;
  errno = 0;
  while (auto* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (idPattern(name)) names.push_back(std::move(name));
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return fail(sysError("read " + folder, readErr));
  std::sort(names.begin(), names.end());

  std::vector<task> out;
  std::map<std::string, bool> committed;
  for (const auto& name : names) {
    if (!isRealDir(folder + "/" + name)) continue;
    auto t = load(name);
    if (!t) {
      if (t.error().is(fixedError::notFound)) continue;  // a folder whose record was never written
      return fail(t.error());
    }
    if (!t->batch.empty()) {
      auto known = committed.find(t->batch);
      if (known == committed.end()) {
        auto st = checkOffer(t->batch);
        if (!st && !st.error().is(fixedError::notFound)) return fail(st.error());
        known = committed.emplace(t->batch, st.has_value()).first;
      }
      if (!known->second) continue;
    }
    out.push_back(std::move(*t));
  }
  return out;
}

Result<taskSnapshot> store::snapshot(const std::string& device, std::string_view revision, bool wantDelta) {
  return catalog.snapshot(device, revision, wantDelta, [this] { return scanTasks(); });
}

Result<encodedListing> store::listing(const std::string& device, std::string_view revision, bool wantDelta) {
  return catalog.encoded(device, revision, wantDelta, [this] { return scanTasks(); });
}

}  // namespace ostrane
