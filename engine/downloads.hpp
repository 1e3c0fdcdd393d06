// Downloads: the phone fetches an offered file's copy in pieces, confirming how far it has stored
// it, and completes the task with a final progress report naming the whole size and digest.
#pragma once

#include "engine/errors.hpp"
#include "engine/task.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace ostrane {

class store;

inline constexpr std::int64_t downloadPiece = 8388608;

// One piece of an outgoing task's copy, open for sending. The copy stays open until the piece is
// sent, so a cancel that removes it meanwhile cannot cut the piece short; its bytes are read as
// the peer takes them, never held whole.
class downloadPieceFile {
 public:
  downloadPieceFile(int fd, std::int64_t offset, std::int64_t length)
      : fd_(fd), offset_(offset), length_(length) {}
  downloadPieceFile(downloadPieceFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), offset_(o.offset_), length_(o.length_) {}
  downloadPieceFile& operator=(downloadPieceFile&&) = delete;
  ~downloadPieceFile();
  std::int64_t length() const { return length_; }
  // Fills buffer from position at within the piece (less only at the piece's end).
  Result<std::size_t> read(std::int64_t at, std::span<char> buffer) const;
  // The same bytes as read, but only when all of them are in memory already: it never waits for
  // the disk, so a network thread may call it. Nothing otherwise (then read them on the pool).
  std::optional<std::size_t> readCached(std::int64_t at, std::span<char> buffer) const;
  // Lowercase hex SHA-256 of the piece.
  Result<std::string> sha256() const;
  // The piece that comes after this one in the same copy, if the copy goes on (nothing on a failure).
  std::optional<downloadPieceFile> following() const;
  // Names the bytes of the piece: its place and the copy's identity (device, inode, size, change
  // time), so that a digest kept for it is never given for other bytes. Empty on a failure.
  std::string identity() const;

 private:
  int fd_;
  std::int64_t offset_, length_;
};

// Digests of pieces worked out ahead: while a piece is sent, the next one's digest is computed, so
// that the phone's next request does not wait for it. Each is given once; the oldest go first.
class pieceDigests {
 public:
  std::optional<std::string> take(const downloadPieceFile& piece);
  void put(const downloadPieceFile& piece, std::string sha256);

 private:
  static constexpr std::size_t kept = 64;
  std::mutex mu_;
  std::deque<std::pair<std::string, std::string>> entries_;  // identity, digest
};

// One piece of an outgoing task's copy at offset: at most 8 MiB, never past the end. A confirmed
// request (the phone holds every byte before offset) raises the task's offset first.
Result<downloadPieceFile> downloadChunk(store& st, const std::string& id, const std::string& device,
                                        std::int64_t offset, bool confirmed);
// The phone's progress report: raises the offset (never lowers it); with a digest it must name the
// whole size and the task's digest, and completes the task.
Result<task> reportProgress(store& st, const std::string& id, const std::string& device, std::int64_t offset,
                            const std::string& sha256);

}  // namespace ostrane
