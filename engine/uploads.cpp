// Uploads from the phone: announcing, verified chunks, and publishing into the inbox (or at a
// destination chosen on the Mac) under a name that never overwrites anything.
#include "engine/publishing.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ostrane {

namespace {

constexpr std::int64_t maxChunk = 8 << 20;

std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lastElement(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<task> store::begin(const std::string& id, const std::string& device, const task& manifest) {
  if (!idPattern(id) || !validName(manifest.name) || manifest.size < 0 || !tokenPattern(manifest.sha256))
    return fail(errInvalid);
  auto guard = lock(id);
  auto loaded = load(id);
  if (loaded) {
    if (loaded->device != device || loaded->direction != "incoming") return fail(errNotFound);
    if (loaded->name != manifest.name || loaded->size != manifest.size || loaded->sha256 != manifest.sha256)
      return fail(errConflict);
    return loaded;
  }
  if (!loaded.error().is(fixedError::notFound)) return loaded;
  // A catalog copy is uploaded only by the phone it was asked of (a request recorded without its
  // phone, by an older engine, is open to any).
  if (auto asked = readJSON(root_ + "/tasks/" + id + "/requester.json"); asked) {
    if (!asked->is_string() || asked->get<std::string>() != device) return fail(errNotFound);
  } else if (!asked.error().isErrno(ENOENT)) {
    return fail(asked.error());
  }

  task t;
  t.direction = "incoming";
  t.id = id;
  t.device = device;
  t.name = manifest.name;
  t.size = manifest.size;
  t.sha256 = manifest.sha256;
  t.created = std::chrono::system_clock::now();
  const std::string path = partial(id);
  int fd = openNoFollow(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) fd = openNoFollow(path, O_WRONLY | O_TRUNC);
  if (fd < 0) return fail(sysError("create " + path, errno));
  ::close(fd);
  if (auto st = syncDir(folderOf(path)); !st) return fail(st.error());
  if (auto st = syncDir(inbox_); !st) return fail(st.error());
  if (auto st = save(t); !st) return fail(st.error());
  return t;
}

Result<task> store::appendChunk(task t, std::int64_t offset, std::string_view chunk,
                                std::string_view sha256) {
  auto intake = openChunk(t, offset, static_cast<std::int64_t>(chunk.size()));
  intake.take(chunk);
  return closeChunk(std::move(t), intake, sha256);
}

store::chunkIntake::chunkIntake(store* owner, std::string id, std::int64_t offset, std::int64_t length)
    : owner_(owner),
      id_(std::move(id)),
      offset_(offset),
      length_(length),
      hash_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!hash_ || EVP_DigestInit_ex(hash_.get(), EVP_sha256(), nullptr) != 1)
    failure_ = makeError("SHA-256 unavailable");
}

store::chunkIntake::chunkIntake(chunkIntake&& other) noexcept
    : owner_(other.owner_),
      id_(std::move(other.id_)),
      offset_(other.offset_),
      length_(other.length_),
      taken_(other.taken_),
      hash_(std::move(other.hash_)),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      failure_(std::move(other.failure_)),
      recorded_(other.recorded_) {}

store::chunkIntake::~chunkIntake() { release(); }

void store::chunkIntake::take(std::string_view piece) {
  hashPiece(piece);
  writePiece(piece);
}

void store::chunkIntake::hashPiece(std::string_view piece) {
  if (hash_) EVP_DigestUpdate(hash_.get(), piece.data(), piece.size());
}

void store::chunkIntake::writePiece(std::string_view piece) {
  const auto start = taken_;
  taken_ += static_cast<std::int64_t>(piece.size());
  if (fd_ < 0 || failure_ || taken_ > length_) return;
  for (std::size_t done = 0; done < piece.size();) {
    ssize_t n =
        ::pwrite(fd_, piece.data() + done, piece.size() - done, offset_ + start + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      failure_ = sysError("write " + path_, errno);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
  // Writeback starts now, so the flush before the answer finds little left to write.
  ::sync_file_range(fd_, offset_ + start, static_cast<off_t>(piece.size()), SYNC_FILE_RANGE_WRITE);
}

void store::chunkIntake::release() {
  if (fd_ < 0) return;
  // Bytes past the recorded offset that no record counts are cut back (unless a record counting
  // them may already be on disk).
  if (!recorded_) (void)::ftruncate(fd_, offset_);
  ::close(fd_);
  fd_ = -1;
  std::lock_guard guard(owner_->writersMu_);
  owner_->writers_.erase(id_);
}

store::chunkIntake store::openChunk(const task& t, std::int64_t offset, std::int64_t length) {
  chunkIntake intake(this, t.id, offset, length);
  const bool continues = !t.complete && !transferError(t) && length > 0 && length <= maxChunk &&
                         offset >= 0 && offset <= t.size && length <= t.size - offset && offset == t.offset;
  if (!continues || intake.failure_) return intake;
  {
    // Another body for the same bytes is being written: this one is only hashed.
    std::lock_guard guard(writersMu_);
    if (!writers_.insert(t.id).second) return intake;
  }
  auto giveUp = [&](Error e) {
    intake.failure_ = std::move(e);
    std::lock_guard guard(writersMu_);
    writers_.erase(t.id);
  };
  intake.path_ = partial(t.id);
  fdCloser file{openNoFollow(intake.path_, O_WRONLY)};
  if (file.fd < 0) {
    giveUp(sysError("open " + intake.path_, errno));
    return intake;
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) {
    giveUp(sysError("stat " + intake.path_, errno));
    return intake;
  }
  // Bytes the task counts as received are gone: the file was replaced behind our back.
  if (st.st_size < t.offset) {
    giveUp(errVerify);
    return intake;
  }
  intake.fd_ = std::exchange(file.fd, -1);
  return intake;
}

Result<task> store::closeChunk(task t, chunkIntake& intake, std::string_view sha256) {
  auto answer = [&]() -> Result<task> {
    if (t.complete) return t;  // a late duplicate after the finish
    if (auto e = transferError(t)) return fail(*e);
    const auto offset = intake.offset_, length = intake.length_;
    if (intake.id_ != t.id || length == 0 || length > maxChunk || offset < 0 || offset > t.size ||
        length > t.size - offset || intake.taken_ != length)
      return fail(errInvalid);
    if (!intake.hash_) return fail(*intake.failure_);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLength = 0;
    EVP_DigestFinal_ex(intake.hash_.get(), md, &mdLength);
    if (!sameSecret(toHex(std::string_view(reinterpret_cast<const char*>(md), mdLength)), sha256))
      return fail(errVerify);
    if (offset + length <= t.offset) return t;  // a repeated chunk
    if (offset != t.offset) return fail(errConflict);
    if (intake.failure_) return fail(*intake.failure_);
    // The chunk was not written while it arrived (it did not continue the task then, or another
    // body for it was being written): the phone sends it again.
    if (intake.fd_ < 0) return fail(errConflict);
    const int fd = intake.fd_;
    const std::string& path = intake.path_;
    struct stat written {
    }, current{};
    if (::fstat(fd, &written) != 0) return fail(sysError("stat " + path, errno));
    if (::stat(partial(t.id).c_str(), &current) != 0 || current.st_ino != written.st_ino ||
        current.st_dev != written.st_dev)
      return fail(errVerify);
    // Stale bytes of an earlier attempt past this chunk are cut off.
    if (written.st_size > offset + length && ::ftruncate(fd, offset + length) != 0)
      return fail(sysError("truncate " + path, errno));
    t.offset += length;
    // The chunk is flushed before its record is renamed into place; the record's own writing
    // overlaps that flush.
    auto flushChunk = [&]() -> Status {
      if (::fdatasync(fd) != 0) return fail(sysError("sync " + path, errno));
      intake.recorded_ = true;
      return {};
    };
    if (auto saved = save(t, flushChunk); !saved) return fail(saved.error());
    return t;
  }();
  intake.release();
  return answer;
}

Result<task> store::finishUpload(task t) {
  if (t.complete) return t;
  if (auto e = transferError(t)) return fail(*e);
  if (t.offset != t.size) return fail(errConflict);
  const std::string partialPath = partial(t.id);
  {
    fdCloser file{openNoFollow(partialPath, O_RDONLY)};
    if (file.fd < 0) return fail(sysError("open " + partialPath, errno));
    auto h = hashFile(file.fd);
    if (!h) return fail(wrapColon(partialPath, h.error()));
    if (h->bytes != t.size || !sameSecret(h->sha256, t.sha256)) return fail(errVerify);
  }

  auto dest = destination(t.id);
  if (!dest) {
    if (!dest.error().isErrno(ENOENT)) return fail(dest.error());
    // The ordinary upload: publish into the inbox.
    const std::string legacyFolder = inbox_ + "/" + t.id;
    if (sameFile(partialPath, legacyFolder + "/" + t.name)) {
      // A partial kept in the older per-task folder was already published beside it.
      if (auto st = syncDir(legacyFolder); !st) return fail(st.error());
      t.complete = true;
      if (auto st = save(t); !st) return fail(st.error());
      ::unlink(partialPath.c_str());
      return t;
    }
    for (int n = 1;; ++n) {
      std::string candidate = uniqueName(t.name, n);
      if (n == 1 && !t.target.empty() && verifiedOutput(partialPath, inbox_ + "/" + t.target, t))
        candidate = t.target;
      const std::string output = inbox_ + "/" + candidate;
      if (candidate == t.target && verifiedOutput(partialPath, output, t)) break;  // published before a stop
      struct stat st {};
      if (::lstat(output.c_str(), &st) == 0) continue;
      if (errno != ENOENT) return fail(sysError("stat " + output, errno));
      // The name is on record before the file exists, so a stop in between is recognised.
      t.target = candidate;
      if (auto saved = save(t); !saved) return fail(saved.error());
      auto published = publishFile(partialPath, output);
      if (published) break;
      if (published.error().isErrno(EEXIST)) continue;  // another writer took the name meanwhile
      return fail(published.error());
    }
    return completeUpload(partialPath, inbox_, std::move(t));
  }

  // A catalog copy to a path chosen on the Mac. As in the inbox, the name is on record before the
  // file exists, so a stop in between is recognised as a delivery.
  if (t.target != lastElement(*dest)) {
    t.target = lastElement(*dest);
    if (auto saved = save(t); !saved) return fail(saved.error());
  }
  if (!verifiedOutput(partialPath, *dest, t)) {
    auto published = publishFile(partialPath, *dest);
    if (!published) {
      if (published.error().isErrno(EEXIST)) {
        (void)failPull(t.id, "目标文件已存在，请选择其他位置。");
        return fail(errConflict);
      }
      (void)failPull(t.id, "无法写入目标文件夹，请确认 Mac 对该目录有写入权限。");
      return fail(published.error());
    }
  }
  return completeUpload(partialPath, folderOf(*dest), std::move(t));
}

Result<task> store::completeUpload(const std::string& partialPath, const std::string& folder, task t) {
  if (auto st = syncDir(folder); !st) return fail(st.error());
  t.complete = true;
  if (auto st = save(t); !st) return fail(st.error());
  ::unlink(partialPath.c_str());
  ::rmdir((inbox_ + "/.ostrane-partials").c_str());
  return t;
}

Status store::setDestination(const std::string& id, const std::string& device, const std::string& path) {
  if (!idPattern(id) || path.empty() || path.front() != '/' || path.size() > 4096 ||
      !validName(lastElement(path)))
    return fail(errInvalid);
  struct stat st {};
  if (::stat(folderOf(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(errInvalid);
  const std::string folder = root_ + "/tasks/" + id;
  if (auto made = makeDirs(folder); !made) return made;
  if (auto synced = syncDir(root_ + "/tasks"); !synced) return synced;
  if (auto kept = writeJSON(folder + "/requester.json", jsonQuote(device)); !kept) return kept;
  return writeJSON(folder + "/destination.json", jsonQuote(path));
}

Result<std::string> store::destination(const std::string& id) const {
  auto doc = readJSON(root_ + "/tasks/" + id + "/destination.json");
  if (!doc) return fail(doc.error());
  if (!doc->is_string())
    return fail(makeError("read " + root_ + "/tasks/" + id + "/destination.json: not a text"));
  return doc->get<std::string>();
}

Status store::failPull(const std::string& id, const std::string& text) {
  const std::string folder = root_ + "/tasks/" + id;
  if (auto made = makeDirs(folder); !made) return made;
  return writeJSON(folder + "/pull-error.json", jsonQuote(text));
}

}  // namespace ostrane
