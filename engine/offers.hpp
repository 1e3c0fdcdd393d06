// Offers: the desktop side hands Mac files to a phone. Each file is copied and hashed into its
// task's folder before the task is recorded, so the phone downloads a stable copy; a batch
// becomes visible all at once, when its commit marker is written.
#pragma once

#include "engine/errors.hpp"
#include "engine/task.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace ostrane {

inline constexpr std::size_t offerCopyBuffer = 1048576;
inline constexpr std::int64_t offerBatchLimit = 1048576;  // batch request body

// The last element of a path, trailing slashes ignored ("/" stays "/").
std::string lastElement(std::string_view path);

// An offered file, open read-only, with what was seen of it when it was opened.
class offeredFile {
 public:
  offeredFile(int fd, const struct stat& info) : fd_(fd), info_(info) {}
  offeredFile(offeredFile&& o) noexcept : fd_(o.fd_), info_(o.info_) { o.fd_ = -1; }
  offeredFile& operator=(offeredFile&&) = delete;
  ~offeredFile();
  int fd() const { return fd_; }
  const struct stat& info() const { return info_; }

 private:
  int fd_;
  struct stat info_;
};

// The checks of an offered path: absolute, its last element a valid name, and it opens as a
// regular file. The open never blocks (a FIFO without a writer is refused, not waited on). A
// relative path, a bad name, a folder, a device or a FIFO give errInvalid; a file that
// cannot be opened gives the system's error.
Result<offeredFile> openOffered(const std::string& path);

struct copyResult {
  std::int64_t bytes = 0;
  std::string sha256;
};
// Copies the rest of from into a new file at destination (created exclusively, mode 0600) through
// a 1 MiB buffer, hashing the same bytes; the copy is flushed and closed. On failure the new file
// is left for the caller to remove with its folder.
Result<copyResult> copyHashed(int from, const std::string& destination);

class store;

// Offers one Mac file to a paired phone: errNotFound for an unknown device, else stageOffer.
Result<task> offer(store& st, const std::string& device, const std::string& path);
// Offers several files as one batch that commits as a whole; a failing file's error is wrapped as
// "<name> · <error>" and no folder of the batch is left behind.
Result<std::vector<task>> offerBatch(store& st, const std::string& device,
                                     const std::vector<std::string>& paths);
// Copies, hashes and records one offered file: saved at once without a batch, only persisted
// (invisible until the commit) with one. Any failure removes the task's folder.
Result<task> stageOffer(store& st, const std::string& device, const std::string& path,
                        const std::string& batch);

// Called between the copy and the second look at the offered file (tests change the file here).
extern std::function<void(const std::string& path)> offerCopiedHook;

}  // namespace ostrane
