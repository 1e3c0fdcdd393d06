#pragma once
// How many times each message key of an export has been seen so far. An export can hold millions
// of messages: the keys sit in one open-addressed table (no allocation per key), found by their
// first bytes, which a SHA-256 spreads evenly.

#include "app/chat_backups/chat_backup_records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ostrane::chat {

class Occurrences {
 public:
  // Room for n keys without growing.
  void reserve(std::size_t n) {
    std::size_t size = 16;
    while (size / 4 * 3 < n) size *= 2;
    if (size > slots_.size()) rehash(size);
  }

  // Counts one more sighting of key: the count with this one (1 for the first).
  int add(const RawDigest& key) {
    if ((used_ + 1) > slots_.size() / 4 * 3) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    Slot& slot = find(key);
    if (slot.count == 0) {
      slot.key = key;
      ++used_;
    }
    return ++slot.count;
  }

 private:
  struct Slot {
    RawDigest key;
    int count = 0;  // 0: empty
  };

  Slot& find(const RawDigest& key) {
    std::uint64_t h;
    std::memcpy(&h, key.data(), sizeof h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.count == 0 || slot.key == key) return slot;
    }
  }

  void rehash(std::size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.count != 0) find(slot.key) = slot;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
};

}  // namespace ostrane::chat
