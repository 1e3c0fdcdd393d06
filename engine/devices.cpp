// The device registry: pairing, pairing keys, authentication and forgetting.
#include "engine/store.hpp"

#include "engine/store_files.hpp"

#include <unistd.h>

#include <cerrno>

namespace ostrane {

// Serves both devices.json and the admin state. Empty hashes are left out, so the copies from
// listDevices, which have them cleared, publish none.
void device::writeJson(jsonWriter& w) const {
  w.beginObject();
  w.key("id").string(id);
  w.key("name").string(name);
  if (!tokenHash.empty()) w.key("tokenHash").string(tokenHash);
  if (!recoveryHash.empty()) w.key("recoveryHash").string(recoveryHash);
  if (identified) w.key("identified").boolean(true);
  w.key("lastSeen").time(lastSeen);
  if (!transport.empty()) w.key("transport").string(transport);
  if (usbOnly) w.key("usbOnly").boolean(true);
  w.endObject();
}

// A missing devices.json, or one holding null, means no devices yet. Any other read failure, or a
// single undecodable device, fails the whole open, so a later save cannot overwrite records that
// were not loaded.
Result<std::unique_ptr<store>> store::open(std::string root, std::string inbox) {
  std::unique_ptr<store> s(new store(root, inbox));
  for (auto& dir : {root, root + "/tasks", inbox, root + "/partials", root + "/offer-batches"}) {
    if (auto st = makeDirs(dir); !st) return fail(st.error());
  }
  auto doc = readJSON(root + "/devices.json");
  if (!doc) {
    if (!doc.error().isErrno(ENOENT)) return fail(doc.error());
  } else if (!doc->is_null()) {
    if (!doc->is_object()) return fail(makeError("devices.json: not a JSON object"));
    for (auto& [key, value] : doc->items()) {
      device d;
      std::vector<fieldRef> fields{{"id", &d.id},
                                   {"name", &d.name},
                                   {"tokenHash", &d.tokenHash},
                                   {"recoveryHash", &d.recoveryHash},
                                   {"identified", &d.identified},
                                   {"lastSeen", &d.lastSeen},
                                   {"transport", &d.transport},
                                   {"usbOnly", &d.usbOnly}};
      if (auto st = decodeFields(value, fields, false); !st)
        return fail(makeError("devices.json: device " + key + " cannot be read"));
      // Neither value carries over from an earlier run: listDevices derives identified from the
      // recovery hash, and authenticate sets transport on the next contact.
      d.identified = false;
      d.transport.clear();
      s->devices_[key] = std::move(d);
    }
  }
  ::rmdir((inbox + "/.ostrane-partials").c_str());
  return s;
}

// Writes the whole table, so the caller must already hold devicesMu_. Callers change the map first
// and put the old record back when this fails, which keeps memory in step with the file.
Status store::saveDevices() {
  jsonWriter w;
  w.beginObject();
  for (auto& [id, d] : devices_) {  // std::map: ascending byte order
    w.key(id);
    d.writeJson(w);
  }
  w.endObject();
  return writeJSON(root_ + "/devices.json", w.finish());
}

// The plain token exists only in the returned pairing; the table keeps its digest. Without a
// pairing key each call makes a new device.
Result<store::pairing> store::pair(const std::string& name, bool usbOnly, const std::string& pairingKey) {
  if (!pairingKey.empty() && !tokenPattern(pairingKey)) return fail(errInvalid);
  std::lock_guard lock(devicesMu_);
  std::string token = randomHex(32);
  device rec;
  rec.id = randomHex(16);
  rec.name = name;
  rec.tokenHash = digest(token);
  rec.lastSeen = std::chrono::system_clock::now();
  rec.usbOnly = usbOnly;
  std::optional<device> previous;
  if (!pairingKey.empty()) {
    rec.recoveryHash = digest(pairingKey);
    for (auto& [id, d] : devices_) {
      if (sameSecret(d.recoveryHash, rec.recoveryHash)) {
        previous = d;
        // A known pairing key keeps the device's id while the rest of the record is replaced, so
        // the token from the earlier pairing no longer authenticates.
        rec.id = id;
        break;
      }
    }
  }
  devices_[rec.id] = rec;
  if (auto st = saveDevices(); !st) {
    if (previous) devices_[rec.id] = *previous;
    else devices_.erase(rec.id);
    return fail(st.error());
  }
  // Clears the returned copy only; the map's record keeps its hashes.
  rec.tokenHash.clear();
  rec.recoveryHash.clear();
  return pairing{token, rec};
}

// Binding the same key again succeeds without a write. A device already bound to another key, or a
// key held by another device, is a conflict: pair stops at the first match, so a key must lead to
// one device.
Status store::bindRecovery(const std::string& id, const std::string& pairingKey) {
  if (!tokenPattern(pairingKey)) return fail(errInvalid);
  std::lock_guard lock(devicesMu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return fail(errNotFound);
  auto hash = digest(pairingKey);
  if (sameSecret(it->second.recoveryHash, hash)) return {};
  if (!it->second.recoveryHash.empty()) return fail(errConflict);
  for (auto& [other, d] : devices_)
    if (sameSecret(d.recoveryHash, hash)) return fail(errConflict);
  auto before = it->second;
  it->second.recoveryHash = hash;
  if (auto st = saveDevices(); !st) {
    it->second = before;
    return fail(st.error());
  }
  return {};
}

Result<device> store::enableWiFi(const std::string& id, const std::string& token) {
  std::lock_guard lock(devicesMu_);
  auto it = devices_.find(id);
  // An unknown id, a malformed token and a wrong token give the same error, so the answer doesn't
  // reveal which ids exist.
  if (it == devices_.end() || !tokenPattern(token) || !sameSecret(digest(token), it->second.tokenHash))
    return fail(errNotFound);
  if (it->second.usbOnly) {
    it->second.usbOnly = false;
    if (auto st = saveDevices(); !st) {
      it->second.usbOnly = true;
      return fail(st.error());
    }
  }
  return it->second;
}

bool store::authenticate(const std::string& id, const std::string& token, const std::string& transport,
                         bool overUSB) {
  if (!idPattern(id) || !tokenPattern(token)) return false;
  std::lock_guard lock(devicesMu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return false;
  if (it->second.usbOnly && !overUSB) return false;
  if (!sameSecret(digest(token), it->second.tokenHash)) return false;
  // Changed in memory only, which spares a disk write per request; the new time reaches
  // devices.json with the next save made for another reason.
  it->second.lastSeen = std::chrono::system_clock::now();
  // An empty transport keeps the one noted before.
  if (!transport.empty()) it->second.transport = transport;
  return true;
}

std::vector<device> store::listDevices() const {
  std::lock_guard lock(devicesMu_);
  std::vector<device> out;
  out.reserve(devices_.size());
  for (auto& [id, d] : devices_) {
    auto copy = d;
    copy.identified = !d.recoveryHash.empty();
    copy.tokenHash.clear();
    copy.recoveryHash.clear();
    out.push_back(std::move(copy));
  }
  return out;
}

Status store::forget(const std::string& id) {
  std::lock_guard lock(devicesMu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return fail(errNotFound);
  // Copied before the erase, which invalidates the iterator; if the save fails, the device returns
  // under its id and can still authenticate.
  auto saved = it->second;
  devices_.erase(it);
  if (auto st = saveDevices(); !st) {
    devices_[id] = saved;
    return fail(st.error());
  }
  return {};
}

bool store::hasDevice(const std::string& id) const {
  std::lock_guard lock(devicesMu_);
  return devices_.contains(id);
}

// Returns a copy made under the lock, and nullopt for an unknown id, which stays distinct from a
// device with an empty name.
std::optional<std::string> store::deviceName(const std::string& id) const {
  std::lock_guard lock(devicesMu_);
  auto it = devices_.find(id);
  if (it == devices_.end()) return std::nullopt;
  return it->second.name;
}

}  // namespace ostrane
