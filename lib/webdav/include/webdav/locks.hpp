// The in-memory lock system (exclusive write locks) and the If header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav {

struct LockInfo {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;   // file-system path of the locked resource
  bool rootIsFolder = false;
  bool infinite = false;                        // Depth: infinity
  std::string ownerXml;                         // the owner element's content, echoed back
  std::optional<std::chrono::seconds> timeout;  // nullopt: infinite
  std::chrono::steady_clock::time_point expires{};

  // The lock's scope holds path: its root, or anything below a depth-infinity root.
  bool covers(std::string_view path) const;
};

class LockSystem {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LockSystem(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // A new exclusive write lock; nullopt when a live lock covers root, or (for depth infinity) a
  // live lock lies below root.
  std::optional<LockInfo> create(std::string root, bool rootIsFolder, bool infinite, std::string ownerXml,
                                 std::optional<std::chrono::seconds> timeout);
  std::optional<LockInfo> refresh(std::string_view token, std::optional<std::chrono::seconds> timeout);
  bool unlock(std::string_view token);
  std::optional<LockInfo> find(std::string_view token) const;
  // Live locks whose scope holds path.
  std::vector<LockInfo> covering(std::string_view path) const;
  // covering(path) and the live locks rooted below path: what an operation on the whole tree
  // at path must hold.
  std::vector<LockInfo> affecting(std::string_view path) const;
  // Forgets the locks rooted at or below path (the resources are gone).
  void removeWithin(std::string_view path);
  // Seconds left; nullopt for an infinite lock.
  std::optional<std::chrono::seconds> remaining(const LockInfo& lock) const;

 private:
  void sweep() const;  // with mu_ held
  Clock clock_;
  mutable std::mutex mu_;
  mutable std::map<std::string, LockInfo> locks_;  // by token
};

std::string newLockToken();

// One parenthesised list of the If header. tag: the resource tag as sent (without "<>"), absent
// for a no-tag list.
struct IfCondition {
  bool negated = false;
  bool isToken = true;  // a state token; else an entity tag
  std::string value;    // the token without "<>", or the entity tag with its quotes
};
struct IfList {
  std::optional<std::string> tag;
  std::vector<IfCondition> conditions;
};

// nullopt when the header is malformed.
std::optional<std::vector<IfList>> parseIfHeader(std::string_view value);

// An If list with its resources resolved to file-system paths: the tag's resource, or for a
// no-tag list every resource the request acts on. No path: a tag naming a resource this handler
// does not serve, which matches nothing.
struct ResolvedList {
  std::vector<std::string> paths;
  std::vector<IfCondition> conditions;
};

enum class LockCheck { ok, locked, failed };  // failed: 412, locked: 423

// Decides whether a write may go ahead. lists: the If header (nullptr when absent). etags: the
// current entity tag of each existing resource the lists name. required: the locks the write
// must hold. With a header, at least one list must be true (else failed); then every required
// lock's token must appear in the header (else locked) within a list that is true (else failed).
LockCheck checkLocks(const std::vector<ResolvedList>* lists, const std::map<std::string, std::string>& etags,
                     const std::vector<LockInfo>& required, const LockSystem& locks);

}  // namespace webdav
