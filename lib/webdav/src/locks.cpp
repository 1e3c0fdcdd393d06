/*
 * Keeps WebDAV locks in a map keyed by token and decides whether a request may proceed under them.
 * LockSystem guards the map with one mutex, and its lookups and changes, except removeWithin,
 * first sweep out expired locks, so no timer is needed. It hands out copies of LockInfo, so a
 * later refresh does not show in a copy already taken. parseIfHeader reads the If header into
 * lists of conditions; checkLocks weighs such lists, once resolved to paths, against entity tags,
 * the live locks and the locks the request has to hold.
 */
#include "webdav/locks.hpp"

#include "webdav/conditions.hpp"
#include "webdav/paths.hpp"

#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

namespace webdav {

// A lock on /a without infinite covers /a alone; with it, /a/b is covered too, but /ab is not.
bool LockInfo::covers(std::string_view path) const {
  return path == root || (infinite && isWithin(path, root));
}

LockSystem::LockSystem(Clock clock) : clock_(std::move(clock)) {}

// Call with mu_ held, since it erases from the shared map. A lock with no timeout is kept until it
// is removed explicitly, and one whose expiry equals the current time is already gone.
void LockSystem::sweep() const {
  auto now = clock_();
  std::erase_if(locks_, [&](auto& kv) { return kv.second.timeout && kv.second.expires <= now; });
}

std::optional<LockInfo> LockSystem::create(std::string root, bool rootIsFolder, bool infinite,
                                           std::string ownerXml,
                                           std::optional<std::chrono::seconds> timeout) {
  std::lock_guard lock(mu_);
  sweep();
  // Conflicts are sought in both directions: an existing lock that reaches up to the new root,
  // and, for an infinite request, an existing lock anywhere below it. With /a/b locked, an
  // infinite lock on /a is refused but a plain one is granted.
  for (auto& [token, l] : locks_) {
    if (l.covers(root)) return std::nullopt;
    if (infinite && isWithin(l.root, root)) return std::nullopt;
  }
  LockInfo info{newLockToken(), std::move(root), rootIsFolder, infinite, std::move(ownerXml), timeout, {}};
  if (timeout) info.expires = clock_() + *timeout;
  locks_.emplace(info.token, info);
  return info;
}

std::optional<LockInfo> LockSystem::refresh(std::string_view token,
                                            std::optional<std::chrono::seconds> timeout) {
  std::lock_guard lock(mu_);
  sweep();
  auto it = locks_.find(std::string(token));
  if (it == locks_.end()) return std::nullopt;
  // Refreshing with no timeout turns the lock into one that does not expire: sweep then ignores
  // the old expires value, which stays in place.
  it->second.timeout = timeout;
  if (timeout) it->second.expires = clock_() + *timeout;
  return it->second;
}

bool LockSystem::unlock(std::string_view token) {
  std::lock_guard lock(mu_);
  sweep();
  return locks_.erase(std::string(token)) > 0;
}

std::optional<LockInfo> LockSystem::find(std::string_view token) const {
  std::lock_guard lock(mu_);
  sweep();
  auto it = locks_.find(std::string(token));
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::vector<LockInfo> LockSystem::covering(std::string_view path) const {
  std::lock_guard lock(mu_);
  sweep();
  std::vector<LockInfo> out;
  for (auto& [token, l] : locks_)
    if (l.covers(path)) out.push_back(l);
  return out;
}

// Adds to what covering finds the locks rooted below path, which matter to an operation on a whole
// tree.
std::vector<LockInfo> LockSystem::affecting(std::string_view path) const {
  std::lock_guard lock(mu_);
  sweep();
  std::vector<LockInfo> out;
  for (auto& [token, l] : locks_)
    if (l.covers(path) || isWithin(l.root, path)) out.push_back(l);
  return out;
}

// Locks rooted above path stay, even when they cover it. No sweep is needed, as expired locks
// elsewhere go at the next lookup.
void LockSystem::removeWithin(std::string_view path) {
  std::lock_guard lock(mu_);
  std::erase_if(locks_, [&](auto& kv) { return isWithin(kv.second.root, path); });
}

std::optional<std::chrono::seconds> LockSystem::remaining(const LockInfo& lock) const {
  if (!lock.timeout) return std::nullopt;
  // Rounding up keeps a live lock from being reported as zero: 1.2 seconds left gives 2. A copy
  // whose lock has run out gives 0, not a negative time.
  auto left = std::chrono::ceil<std::chrono::seconds>(lock.expires - clock_());
  return std::max(left, std::chrono::seconds(0));
}

std::string newLockToken() {
  unsigned char b[16];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from what it has. Other errors throw, so no token is made from unfilled bytes.
  while (got < sizeof b) {
    auto n = getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // variant 1
  // The prefix takes 16 characters, the UUID 36 and the terminator 1, so 53 of the 64 bytes are
  // used.
  char out[64];
  std::snprintf(
      out, sizeof out, "opaquelocktoken:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

namespace {
void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
}

// "<...>" with no "<", ">" or space inside.
std::optional<std::string> codedUrl(std::string_view& s) {
  // On success s is moved past the closing bracket; on failure it is left as it was. A closing
  // bracket at index 1 means nothing stands between the two, which is refused.
  if (s.empty() || s.front() != '<') return std::nullopt;
  auto close = s.find('>');
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  auto inner = s.substr(1, close - 1);
  for (char c : inner)
    if (c == '<' || c == ' ' || c == '\t') return std::nullopt;
  s.remove_prefix(close + 1);
  return std::string(inner);
}
}  // namespace

// One syntax error rejects the whole header, so no partly read list reaches the caller. An empty
// header is an error too.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view s) {
  std::vector<IfList> out;
  std::optional<std::string> tag;
  bool tagged = false, untagged = false;
  skipSpace(s);
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (s.front() == '<') {
      // Tagged and untagged lists may not be mixed. A tag stays in force until the next one, so
      // one tag followed by two lists applies to both.
      if (untagged) return std::nullopt;
      tag = codedUrl(s);
      if (!tag) return std::nullopt;
      tagged = true;
      skipSpace(s);
      if (s.empty() || s.front() != '(') return std::nullopt;
      continue;
    }
    if (s.front() != '(') return std::nullopt;
    if (!tagged) untagged = true;
    s.remove_prefix(1);
    IfList list{tag, {}};
    for (;;) {
      skipSpace(s);
      if (s.empty()) return std::nullopt;
      if (s.front() == ')') {
        s.remove_prefix(1);
        break;
      }
      IfCondition c;
      if (s.substr(0, 3) == "Not" || s.substr(0, 3) == "not" || s.substr(0, 3) == "NOT") {
        c.negated = true;
        s.remove_prefix(3);
        skipSpace(s);
      }
      if (!s.empty() && s.front() == '<') {
        auto token = codedUrl(s);
        if (!token) return std::nullopt;
        c.value = std::move(*token);
      } else if (!s.empty() && s.front() == '[') {
        auto close = s.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto tags = parseEtagList(s.substr(1, close - 1));
        // The brackets must hold exactly one entity tag; a wildcard is refused.
        if (!tags || tags->size() != 1 || (*tags)[0] == "*") return std::nullopt;
        c.isToken = false;
        c.value = (*tags)[0];
        s.remove_prefix(close + 1);
      } else {
        return std::nullopt;
      }
      list.conditions.push_back(std::move(c));
    }
    if (list.conditions.empty()) return std::nullopt;
    out.push_back(std::move(list));
    skipSpace(s);
  }
  return out;
}

LockCheck checkLocks(const std::vector<ResolvedList>* lists, const std::map<std::string, std::string>& etags,
                     const std::vector<LockInfo>& required, const LockSystem& locks) {
  // A null pointer means there are no conditions to judge, so the request passes just when it
  // needs no lock.
  if (!lists) return required.empty() ? LockCheck::ok : LockCheck::locked;

  std::vector<bool> truth;
  for (auto& list : *lists) {
    // A list without paths is false from the start. Otherwise a negated condition would come out
    // true there, as nothing could match it.
    bool all = !list.paths.empty();
    for (auto& c : list.conditions) {
      if (!all) break;
      bool holds = false;
      if (c.isToken) {
        auto lock = locks.find(c.value);
        // The token has to belong to a live lock that covers at least one of the list's paths; a
        // lock on /a does not satisfy a list for /b.
        for (auto& p : list.paths) holds = holds || (lock && lock->covers(p));
      } else {
        for (auto& p : list.paths) {
          auto it = etags.find(p);
          holds = holds || (it != etags.end() && weakMatch(c.value, it->second));
        }
      }
      all = c.negated ? !holds : holds;
    }
    truth.push_back(all);
  }

  // A token under a negation does not count as submitted, even when its list is true.
  auto names = [](const ResolvedList& list, const std::string& token) {
    for (auto& c : list.conditions)
      if (c.isToken && !c.negated && c.value == token) return true;
    return false;
  };
  // The header is a precondition of its own: when it is false, that is the answer.
  bool anyTrue = false;
  for (bool t : truth) anyTrue = anyTrue || t;
  if (!anyTrue) return LockCheck::failed;
  bool failed = false;
  for (auto& lock : required) {
    bool named = false, held = false;
    for (std::size_t i = 0; i < lists->size(); ++i)
      if (names((*lists)[i], lock.token)) {
        named = true;
        held = held || truth[i];
      }
    // An unnamed token ends the check at once, while a token named only in false lists is just
    // noted. So with one lock of each kind the answer is locked, whatever their order.
    if (!named) return LockCheck::locked;
    if (!held) failed = true;
  }
  return failed ? LockCheck::failed : LockCheck::ok;
}

}  // namespace webdav
