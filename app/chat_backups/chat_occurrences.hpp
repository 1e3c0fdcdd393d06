#pragma once
// How many times each message key of an export has been seen so far. An export can hold millions
// of messages: each key is kept once, in blocks that never move, and found through an
// open-addressed table of positions by its first bytes, which a SHA-256 spreads evenly. The room
// grows with the keys actually added, never with a count read from the export, and a growth builds
// the new table from the blocks after the old one is gone, so the peak stays under 48 bytes a key.

#include "app/chat_backups/chat_backup_records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ostrane::chat {

class Occurrences {
 public:
  // Room for n keys without growing.
  void reserve(std::size_t n) {
    std::size_t size = 16;
    while (size / 4 * 3 < n) size *= 2;
    if (size > slots_.size()) rebuild(size);
  }

  // Counts one more sighting of key: the count with this one (1 for the first).
  int add(const RawDigest& key) {
    if (used_ + 1 > slots_.size() / 4 * 3) rebuild(slots_.empty() ? 16 : slots_.size() * 2);
    std::uint32_t& slot = find(key);
    if (slot == 0) {
      if (used_ == UINT32_MAX) throw std::length_error("too many message keys");
      if (used_ % blockSize == 0) blocks_.push_back(std::make_unique_for_overwrite<Key[]>(blockSize));
      Key& added = at(used_);
      added.key = key;
      added.count = 0;
      slot = static_cast<std::uint32_t>(++used_);
    }
    return ++at(slot - 1).count;
  }

 private:
  struct Key {
    RawDigest key;
    int count;
  };
  static constexpr std::size_t blockSize = 16384;

  Key& at(std::size_t i) { return blocks_[i / blockSize][i % blockSize]; }

  // The slot holding key's position + 1, or the empty slot (0) where it goes.
  std::uint32_t& find(const RawDigest& key) {
    std::uint64_t h;
    std::memcpy(&h, key.data(), sizeof h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      std::uint32_t& slot = slots_[i];
      if (slot == 0 || at(slot - 1).key == key) return slot;
    }
  }

  void rebuild(std::size_t size) {
    slots_ = {};
    slots_.resize(size);
    for (std::size_t i = 0; i < used_; ++i) find(at(i).key) = static_cast<std::uint32_t>(i + 1);
  }

  std::vector<std::unique_ptr<Key[]>> blocks_;
  std::vector<std::uint32_t> slots_;  // position + 1 of a key in the blocks; 0: empty
  std::size_t used_ = 0;
};

}  // namespace ostrane::chat
