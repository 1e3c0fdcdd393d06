/*
 * Keeps, in memory, one session per device: the files it lists and the requests waiting for it. A
 * body decoded by parseOrviUpdate goes to update, which settles an acknowledgement, refreshes the
 * session and answers with the waiting requests; request adds to them. Both maps are guarded by
 * mu_. Acknowledgements are matched against outstanding_, which is kept apart from the sessions so
 * that it can outlive them.
 */
#include "engine/orvi.hpp"

#include "engine/store_files.hpp"

#include <algorithm>
#include <set>

namespace ostrane {

void orviFile::writeJson(jsonWriter& w) const {
  w.beginObject().key("id").string(id).key("album").string(album).key("name").string(name).key("size").number(
      size);
  if (!folder.empty()) {
    w.key("folder").beginArray();
    for (const auto& f : folder) w.string(f);
    w.endArray();
  }
  if (directory) w.key("directory").boolean(true);
  w.endObject();
}

void orviRequest::writeJson(jsonWriter& w) const {
  w.beginObject().key("id").string(id).key("file").string(file).endObject();
}

namespace {

// Decoding is strict, so an unknown key refuses the entry, and one bad entry refuses the whole
// update.
Result<orviFile> parseFile(const nlohmann::json& value) {
  orviFile f;
  const fieldRef fields[] = {{"id", &f.id},     {"album", &f.album},   {"name", &f.name},
                             {"size", &f.size}, {"folder", &f.folder}, {"directory", &f.directory}};
  if (auto st = decodeFields(value, fields, true); !st) return fail(st.error());
  if (!idPattern(f.id) || !validName(f.album) || !validName(f.name) || f.size < 0) return fail(errInvalid);
  if (f.folder.size() > orviMaxFolders) return fail(errInvalid);
  for (const auto& name : f.folder) {
    if (!validName(name)) return fail(errInvalid);
  }
  return f;
}

}  // namespace

Result<orviUpdate> parseOrviUpdate(const nlohmann::json& body) {
  orviUpdate u;
  nlohmann::json files;
  const fieldRef fields[] = {
      {"Session", &u.session}, {"Files", &files}, {"Ack", &u.ack}, {"Failure", &u.failure}};
  if (auto st = decodeFields(body, fields, true); !st) return fail(st.error());
  if (!idPattern(u.session) || u.failure.size() > orviMaxFailure) return fail(errInvalid);
  // A missing or null list leaves u.files unset, and update then keeps the list it has. An empty
  // array is different: it replaces that list with an empty one.
  if (files.is_null()) return u;
  if (!files.is_array() || files.size() > orviMaxFiles) return fail(errInvalid);
  std::vector<orviFile> list;
  list.reserve(files.size());
  std::set<std::string> seen;
  for (const auto& value : files) {
    auto f = parseFile(value);
    if (!f) return fail(f.error());
    // Requests name a file by its id alone, so an id may appear once per list.
    if (!seen.insert(f->id).second) return fail(errInvalid);
    list.push_back(std::move(*f));
  }
  u.files = std::move(list);
  return u;
}

// Call with mu_ held; the pointer leads into sessions_ and is good only until that entry is
// erased. Stale sessions are removed here, on access, once either deadline has passed; at the
// exact deadline a session still counts.
orviSession* orviCatalogs::current(const std::string& device, sysTime at) {
  auto it = sessions_.find(device);
  if (it == sessions_.end()) return nullptr;
  if (at > it->second.expires || at > it->second.hideAfter) {
    sessions_.erase(it);
    return nullptr;
  }
  return &it->second;
}

Result<std::vector<orviRequest>> orviCatalogs::update(const std::string& device, const orviUpdate& u,
                                                      const failPullFn& failPull) {
  const sysTime at = now();
  std::lock_guard lock(mu_);
  // The acknowledgement first: it matches a request of this device still within its time, even
  // one whose session was dropped or replaced.
  std::string acked;
  if (auto found = outstanding_.find(device); found != outstanding_.end()) {
    auto& mine = found->second;
    // Expired entries go first, so a late acknowledgement finds nothing. An unmatched one is
    // ignored rather than refused.
    std::erase_if(mine, [&](const pendingCopy& p) { return at > p.expires; });
    auto it = std::find_if(mine.begin(), mine.end(), [&](const pendingCopy& p) { return p.id == u.ack; });
    if (!u.ack.empty() && it != mine.end()) {
      if (!u.failure.empty()) {
        // Runs with mu_ held. If it fails, the entry is still in place and the device can send the
        // same acknowledgement again.
        if (auto st = failPull(it->id, u.failure); !st) return fail(st.error());
      }
      acked = it->id;
      mine.erase(it);
    }
    if (mine.empty()) outstanding_.erase(found);
  }
  // Work on a copy: a failure below must leave the live session as it was.
  orviSession next;
  if (const orviSession* live = current(device, at); live && live->id == u.session) {
    next = *live;
  } else {
    // A new session starts only with a catalog; the old session's requests go with it.
    if (!u.files) return fail(errNotFound);
    next.id = u.session;
  }
  if (u.files) next.files = *u.files;
  if (!acked.empty()) std::erase_if(next.requests, [&](const orviRequest& r) { return r.id == acked; });
  // Only a successful update extends the deadlines; reading the files or adding a request does
  // not.
  next.hideAfter = at + orviHideAfter;
  next.expires = at + orviExpires;
  auto& stored = sessions_[device] = std::move(next);
  return stored.requests;
}

// Leaves outstanding_ alone, so a copy already under way can still be acknowledged.
void orviCatalogs::drop(const std::string& device) {
  std::lock_guard lock(mu_);
  sessions_.erase(device);
}

Result<std::vector<orviFile>> orviCatalogs::files(const std::string& device) {
  std::lock_guard lock(mu_);
  const orviSession* s = current(device, now());
  if (!s) return fail(errNotFound);
  return s->files;
}

Result<orviRequest> orviCatalogs::request(const std::string& device, const std::string& file,
                                          const std::string& destination,
                                          const setDestinationFn& setDestination) {
  std::lock_guard lock(mu_);
  orviSession* s = current(device, now());
  if (!s) return fail(errNotFound);
  // Asking again without a destination returns the request already waiting for that file, even
  // when the session is at its limit. With a destination, a new request is made each time.
  if (destination.empty()) {
    for (const auto& r : s->requests) {
      if (r.file == file) return r;
    }
  }
  if (s->requests.size() >= orviMaxPending) return fail(errConflict);
  // Directories appear in the list but cannot be requested.
  const bool listed = std::any_of(s->files.begin(), s->files.end(),
                                  [&](const orviFile& f) { return f.id == file && !f.directory; });
  if (!listed) return fail(errNotFound);
  orviRequest r{randomHex(16), file};
  // The destination is stored before the request is queued, so a failure here leaves nothing for
  // the device to pick up.
  if (!destination.empty()) {
    if (auto st = setDestination(r.id, destination); !st) return fail(st.error());
  }
  s->requests.push_back(r);
  auto& mine = outstanding_[device];
  // Entries are in the order they were added, so the one dropped from the front is the oldest;
  // removing one per call is enough, as each call adds one.
  mine.push_back({r.id, now() + orviExpires});
  // Sessions replaced again and again must not grow this without end.
  if (mine.size() > 10 * orviMaxPending) mine.erase(mine.begin());
  return r;
}

// Counts expired sessions too, until an access removes them.
std::size_t orviCatalogs::sessionCount() {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace ostrane
