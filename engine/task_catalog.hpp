// The task catalog: an in-memory, versioned index of every task, so that listings can answer
// "nothing changed" or "only these changed" instead of the whole list.
#pragma once

#include "engine/errors.hpp"
#include "engine/task.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrane {

// Lowercase hex without leading zeros ("0" for zero).
std::string revisionNumber(std::uint64_t n);
// Hex digits of either case and nothing else, within 64 bits.
std::optional<std::uint64_t> parseRevisionNumber(std::string_view text);

// One listing: the current revision text, the tasks (none when the client's revision is current)
// and whether they are only the changes since the client's revision.
struct taskSnapshot {
  std::string revision;
  std::optional<std::vector<task>> tasks;
  bool delta = false;
};

// One listing as JSON: the revision text, the encoded task array (absent when the client's
// revision is current) and whether it holds only the changes since the client's revision.
struct encodedListing {
  std::string revision;
  std::shared_ptr<const std::string> tasks;
  bool delta = false;
};

class taskCatalog {
 public:
  static constexpr std::uint64_t ringSize = 512;

  // Guards everything below. Taken after a task's lock, never before it.
  std::mutex mu;

  // The index is absent at start and after a failed task write. With mu held.
  bool present() const { return owners_.has_value(); }
  void drop() {
    owners_.reset();
    fullLists_.clear();
  }
  // Enters a changed task; an identical copy moves no revision. With mu held, index present.
  void record(const task& t);
  // The listing (takes mu). scan lists the committed tasks on disk when the index must be built.
  Result<taskSnapshot> snapshot(const std::string& device, std::string_view clientRevision, bool wantDelta,
                                const std::function<Result<std::vector<task>>()>& scan);

  // The same listing encoded as a JSON array. A full list is encoded once per revision and
  // reused until the next change.
  Result<encodedListing> encoded(const std::string& device, std::string_view clientRevision, bool wantDelta,
                                 const std::function<Result<std::vector<task>>()>& scan);

  // The encoded listing when it is at hand without waiting or reading the disk: the index is
  // built, its lock is free, and the answer is "unchanged", a delta or the kept full list.
  // Otherwise nothing, and the caller asks encoded() off the network threads.
  std::optional<encodedListing> encodedAtHand(const std::string& device, std::string_view clientRevision,
                                              bool wantDelta);

  // For tests and diagnostics, with mu held.
  std::uint64_t serial() const { return serial_; }
  const std::string& epoch() const { return epoch_; }

 private:
  struct ownerTasks {
    std::uint64_t revision = 0;
    std::map<std::string, task> tasks;
  };
  std::string prefix(const std::string& device) const;
  // With the index present.
  std::string currentRevision(const std::string& device) const;
  bool deltaReaches(std::string_view text) const;
  std::optional<std::vector<task>> delta(const std::string& device, std::string_view text) const;

  std::string epoch_;
  std::uint64_t serial_ = 0;
  std::size_t count_ = 0;
  std::optional<std::map<std::string, ownerTasks>> owners_;
  std::array<task, ringSize> recent_;
  // Per device ("" for all): the revision text of the last full list and its encoding.
  std::map<std::string, std::pair<std::string, std::shared_ptr<const std::string>>> fullLists_;
};

}  // namespace ostrane
