/*
 * Copies files into per-task folders, hashing as it copies, and records each as an outgoing task.
 * A single offer and a batch both go through stageOffer, which opens the file, copies it, checks
 * that it held still, writes destination.json and records the task last. Batch tasks share one
 * random id and are only persisted until offerBatch writes the marker under the catalog lock. A
 * failure before that point removes the folders made so far.
 */
#include "engine/offers.hpp"

#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ostrane {

namespace {

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// A write may take fewer bytes than asked, so the loop moves on by what was accepted: 1048576
// bytes with 4096 taken leaves 1044480 for the next round. An interrupted call consumed nothing
// and is repeated.
Status writeAll(int fd, const char* data, std::size_t n, const std::string& path) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// "/a/b//" is first cut to "/a/b" and gives "b"; a text without any slash comes back whole.
std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";  // so a failing batch item still names something
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A moved-from object holds -1, so the descriptor is closed once, by its last holder.
offeredFile::~offeredFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<offeredFile> openOffered(const std::string& path) {
  if (path.empty() || path.front() != '/' || !validName(lastElement(path))) return fail(errInvalid);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. The path is the
  // user's own choice, so a symbolic link to a file is followed.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sysError("open " + path, errno));
  struct stat info {};
  // Asking the open descriptor rather than the path ties the answer to the very file that will be
  // read, even if the path is renamed meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(errInvalid);
  }
  // Regular files ignore O_NONBLOCK, but the copy should read plainly all the same.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return offeredFile(fd, info);
}

Result<copyResult> copyHashed(int from, const std::string& destination) {
  // An entry already at the destination, a symbolic link included, makes the open fail instead of
  // being overwritten or followed.
  const int to = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (to < 0) return fail(sysError("create " + destination, errno));
  std::unique_ptr<EVP_MD_CTX, mdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    ::close(to);
    return fail(makeError("SHA-256 unavailable"));
  }
  std::vector<char> buf(offerCopyBuffer);
  copyResult out;
  for (;;) {
    const ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(to);
      return fail(sysError("read offered file", err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    if (auto st = writeAll(to, buf.data(), static_cast<std::size_t>(n), destination); !st) {
      ::close(to);
      return fail(st.error());
    }
    out.bytes += n;
  }
  // The data is flushed before the caller records the task, so a record does not get ahead of its
  // file. The result of close counts too, since some file systems report a write error only there.
  if (::fsync(to) != 0) {
    const int err = errno;
    ::close(to);
    return fail(sysError("fsync " + destination, err));
  }
  if (::close(to) != 0) return fail(sysError("close " + destination, errno));
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), raw, &len);
  out.sha256 = toHex(std::string_view(reinterpret_cast<const char*>(raw), len));
  return out;
}

std::function<void(const std::string& path)> offerCopiedHook;

namespace {

// Removes a task folder of a failed offer with everything in it; the only way a task folder ever
// disappears.
void removeTaskFolder(const store& st, const std::string& id) {
  // With an error code remove_all reports failure without throwing, and the result is ignored:
  // callers return the error that made the offer fail.
  std::error_code ec;
  std::filesystem::remove_all(st.root() + "/tasks/" + id, ec);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Result<task> stageOffer(store& st, const std::string& device, const std::string& path,
                        const std::string& batch) {
  auto opened = openOffered(path);
  if (!opened) return fail(opened.error());
  const struct stat seen = opened->info();

  task t;
  t.id = randomHex(16);
  t.device = device;
  t.direction = "outgoing";
  t.name = lastElement(path);
  t.created = std::chrono::system_clock::now();
  t.batch = batch;

  const std::string folder = st.root() + "/tasks/" + t.id;
  // This returns before any clean-up can run, so a folder that already existed under this id is
  // left alone.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(sysError("create " + folder, errno));
  // Wrapping the steps in a lambda lets each early return reach the one clean-up below.
  auto staged = [&]() -> Status {
    auto copied = copyHashed(opened->fd(), folder + "/source");
    if (!copied) return fail(copied.error());
    if (offerCopiedHook) offerCopiedHook(path);
    struct stat now {};
    if (::fstat(opened->fd(), &now) != 0) return fail(sysError("stat " + path, errno));
    // Seen at 100 bytes and grown by 40 during the copy, a file gives 140 copied against 100 and
    // is refused. A rewrite of the same length shows in the modification time, compared to the
    // nanosecond.
    if (copied->bytes != seen.st_size || now.st_size != seen.st_size ||
        !sameTime(now.st_mtim, seen.st_mtim)) {
      return fail(errConflict);  // the file changed while it was copied
    }
    t.size = copied->bytes;
    t.sha256 = copied->sha256;
    if (auto w = writeJSON(folder + "/destination.json", jsonQuote(path)); !w) return w;
    return batch.empty() ? st.save(t) : st.persistTask(t);
  }();
  if (!staged) {
    removeTaskFolder(st, t.id);
    return fail(staged.error());
  }
  return t;
}

Result<task> offer(store& st, const std::string& device, const std::string& path) {
  if (!st.hasDevice(device)) return fail(errNotFound);
  return stageOffer(st, device, path, "");
}

Result<std::vector<task>> offerBatch(store& st, const std::string& device,
                                     const std::vector<std::string>& paths) {
  if (paths.empty()) return fail(errInvalid);
  if (!st.hasDevice(device)) return fail(errNotFound);
  const std::string batch = randomHex(16);
  std::vector<task> staged;
  auto rollBack = [&] {
    for (const auto& t : staged) removeTaskFolder(st, t.id);
  };
  // If the third of five files fails, stageOffer has already removed that folder, rollBack removes
  // the first two, and the last two are never started. A path listed twice becomes two tasks.
  for (const auto& path : paths) {
    auto t = stageOffer(st, device, path, batch);
    if (!t) {
      rollBack();
      return fail(wrapDot(lastElement(path), t.error()));
    }
    staged.push_back(std::move(*t));
  }
  // Copying can take long, so the device is looked up again in case it was removed meanwhile.
  if (!st.hasDevice(device)) {
    rollBack();
    return fail(errNotFound);
  }
  Status written;
  bool committed = false;
  {
    // Listings are made under the same lock: they see all of the batch or none of it.
    std::lock_guard guard(st.catalog.mu);
    written = writeJSON(st.root() + "/offer-batches/" + batch, "{}");
    // What checkOffer finds, not the result of the write, decides whether the folders stay. If the
    // write reports an error but the batch is accepted, the tasks are kept and recorded, and the
    // caller still receives the error.
    committed = st.checkOffer(batch).has_value();
    if (committed && st.catalog.present()) {
      for (const auto& t : staged) st.catalog.record(t);
    }
  }
  if (!committed) rollBack();
  if (!written) return fail(written.error());
  return staged;
}

}  // namespace ostrane
