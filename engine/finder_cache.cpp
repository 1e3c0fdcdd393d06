/*
 * Creates the staging files for uploads and keeps copies of those that fail. load sets the path
 * that set later writes to, so it has to run first; create then asks preference where to stage. An
 * anonymous file is reachable only through its descriptor, so preserveUpload has to copy its bytes
 * while the caller still holds it open.
 */
#include "engine/finder_cache.hpp"

#include "engine/finder_history.hpp"
#include "engine/json.hpp"
#include "engine/store_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <random>

namespace ostrane {

namespace {

std::string randomDigits() {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng());
}

// Creates prefix+digits exclusively with mode 0600, trying other digits while the name exists.
Result<std::pair<int, std::string>> createExclusive(const std::string& folder, const char* prefix) {
  for (int tries = 0; tries < 1000; ++tries) {
    std::string path = folder + "/" + prefix + randomDigits();
    // O_EXCL makes the existence check and the creation one step, so two callers cannot end up
    // with the same file.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return fail(sysError("open " + path, errno));
  }
  return fail(sysError("open " + folder, EEXIST));
}

}  // namespace

Status finderCache::load(const std::string& root) {
  configFile_ = root + "/finder-cache.json";
  auto doc = readJSON(configFile_);
  if (!doc) {
    if (doc.error().isErrno(ENOENT)) return {};
    return fail(doc.error());
  }
  std::string folder;
  std::vector<fieldRef> fields{{"folder", &folder}};
  if (!doc->is_null()) {
    if (auto st = decodeFields(*doc, fields, false); !st)
      return fail(makeError("finder-cache.json: " + st.error().text));
  }
  std::unique_lock lock(mu_);
  folder_ = folder;
  return {};
}

std::string finderCache::preference() const {
  std::shared_lock lock(mu_);
  return folder_;
}

Result<std::string> finderCache::set(const std::string& folder) {
  std::string resolved;
  if (!folder.empty()) {
    if (folder.front() != '/') return fail(errInvalid);
    char buf[PATH_MAX];
    if (!::realpath(folder.c_str(), buf)) return fail(sysError("resolve " + folder, errno));
    resolved = buf;
    struct stat info {};
    if (::stat(resolved.c_str(), &info) != 0) return fail(sysError("stat " + resolved, errno));
    if (!S_ISDIR(info.st_mode)) return fail(sysError("stat " + resolved, ENOTDIR));
    // Creating and removing a real file shows what the folder's mode bits alone cannot, such as a
    // read-only file system.
    auto probe = anonymousStagingFile(resolved);
    if (!probe) return fail(probe.error());
    if (::close(*probe) != 0) return fail(sysError("close", errno));
  }
  // The lock spans the write and the assignment, so concurrent calls cannot leave the file and the
  // memory with different folders. A failed write returns before the assignment and keeps the old
  // choice in memory.
  std::unique_lock lock(mu_);
  jsonWriter w;
  w.beginObject().key("folder").string(resolved).endObject();
  if (auto st = writeJSON(configFile_, w.finish()); !st) return fail(st.error());
  folder_ = resolved;
  return resolved;
}

Result<int> anonymousStagingFile(const std::string& folder) {
  auto made = createExclusive(folder, ".ostrane-put-");
  if (!made) return fail(made.error());
  if (::unlink(made->second.c_str()) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(made->first);
    return fail(sysError("remove " + made->second, err));
  }
  return made->first;
}

Result<stagingFile> finderCache::create(const std::string& spool) const {
  auto chosen = preference();
  stagingFile file;
  if (!chosen.empty()) {
    auto fd = anonymousStagingFile(chosen);
    // A chosen folder that no longer works makes create fail; there is no fallback to the spool
    // folder.
    if (!fd) return fail(fd.error());
    file.fd = *fd;
    file.anonymous = true;
    return file;
  }
  auto made = createExclusive(spool, ".drive-put-");
  if (!made) return fail(made.error());
  file.fd = made->first;
  file.path = made->second;
  return file;
}

bool preserveUpload(const finderJournal& journal, const stagingFile& file, const finderEntry& row) {
  std::string kept = journal.payload(row);
  if (!file.anonymous) {
    int rc;
    // link fails when the kept name already exists or lies on another file system; both give
    // false.
    do rc = ::link(file.path.c_str(), kept.c_str());
    while (rc != 0 && errno == EINTR);
    return rc == 0;
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return false;
  int out = ::open(kept.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return false;
  bool ok = true;
  std::vector<char> buf(1 << 20);
  off_t at = 0;
  while (ok && at < info.st_size) {
    // pread leaves the descriptor's own offset alone. With full reads, a file of 2.5 MiB takes
    // rounds of 1, 1 and 0.5 MiB.
    ssize_t n = ::pread(file.fd, buf.data(), std::min<off_t>(buf.size(), info.st_size - at), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        // This leaves only the inner loop; the cleared ok then ends the outer one.
        break;
      }
      done += w;
    }
    at += n;
  }
  if (ok && ::fsync(out) != 0) ok = false;
  if (::close(out) != 0) ok = false;
  // Removes a partial copy. A file that was there before is not touched, because O_EXCL has
  // already made the function return.
  if (!ok) ::unlink(kept.c_str());
  return ok;
}

}  // namespace ostrane
