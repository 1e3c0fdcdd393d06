/*
 * Serves a folder by working from directory descriptors rather than absolute path strings. Each
 * operation hands its system calls to net::offload as one lambda, makes the path relative to the
 * root, and opens the target or its parent folder with openBeneath. Calls that change the tree
 * then act on the last segment relative to the parent's descriptor. An upload is written to a
 * staging file in the target's folder and takes the target's name only when commit renames it;
 * abort, or destruction without a commit, deletes it.
 */
#include "local_fs.hpp"

#include "webdav/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace webdav::testing {

namespace {
// Codes without a case become io. Some callers choose the code themselves: commit passes EISDIR
// for a folder in the way, reported as exists, and removeTree returns ELOOP for excessive depth,
// reported as permission.
Error fromErrno(int e) {
  switch (e) {
    case ENOENT: return Error::notFound;
    case EEXIST: return Error::exists;
    case EISDIR: return Error::exists;
    case EACCES:
    case EPERM:
    case EXDEV:  // a resolution that would leave the root
    case ELOOP:  // a symbolic link where none may be followed
    case EROFS: return Error::permission;
    case ENOTEMPTY: return Error::notEmpty;
    case ENOTDIR: return Error::conflict;
    case ENAMETOOLONG:
    case EINVAL: return Error::invalid;
    case ENOSPC:
    case EDQUOT: return Error::noSpace;
    case EFBIG: return Error::tooLarge;
    default: return Error::io;
  }
}

// Owns one descriptor, with -1 for none. Moving leaves -1 behind, so the descriptor is closed
// once, by its last owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Set when the kernel answers ENOSYS and shared by the whole process, so later opens go straight
// to the manual walk.
std::atomic<bool> noOpenat2{false};

// Opens rel (relative, "" for the root itself) beneath root. Returns the fd or -errno.
int openBeneath(int root, std::string_view rel, int flags, mode_t mode = 0) {
  std::string r = rel.empty() ? std::string(".") : std::string(rel);
  flags |= O_CLOEXEC;
  if (!noOpenat2.load()) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    // openat2 fails with EINVAL if a mode is given without a flag that creates a file.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Links are followed here as long as no step leaves root; an absolute link or an escaping ".."
    // gives EXDEV. The walk further down is stricter.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = syscall(SYS_openat2, root, r.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN asks for a retry: the kernel could not be sure that a ".." step stayed beneath root
      // during a concurrent rename.
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != ENOSYS) return -errno;
      noOpenat2 = true;
      break;
    }
  }
  // Without openat2: walk one component at a time and follow no symbolic link at all.
  Fd cur(::dup(root));
  // cur is a duplicate because each step closes the previous folder, and the caller's root must
  // stay open.
  if (!cur) return -errno;
  std::size_t i = 0;
  std::string_view rest = rel;
  // For "a//b/" this opens a, skips the empty piece and opens b. The empty remainder then becomes
  // ".", so b is opened again with the caller's flags.
  for (;;) {
    auto slash = rest.find('/', i);
    if (slash == std::string_view::npos) break;
    auto comp = std::string(rest.substr(i, slash - i));
    i = slash + 1;
    if (comp.empty()) continue;
    // Refused even where it would stay inside, as in "a/../b", because the walk does not track its
    // depth.
    if (comp == "..") return -EXDEV;
    int next = ::openat(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    cur = Fd(next);
  }
  auto last = std::string(rest.substr(i));
  if (last.empty()) last = ".";
  if (last == "..") return -EXDEV;
  // With O_PATH in flags, O_NOFOLLOW opens a final link itself instead of failing. statBlocking
  // then sees neither a file nor a folder and answers notFound.
  int fd = ::openat(cur.get(), last.c_str(), flags | O_NOFOLLOW, mode);
  return fd < 0 ? -errno : fd;
}

// Turns "/a/b" into "a/b", since RESOLVE_BENEATH refuses absolute paths.
std::string rel(const std::string& path) { return path.size() > 1 ? path.substr(1) : ""; }

FileInfo infoOf(const struct stat& st, std::string_view name) {
  FileInfo info;
  info.name = std::string(name);
  info.isFolder = S_ISDIR(st.st_mode);
  info.size = info.isFolder ? 0 : static_cast<std::uint64_t>(st.st_size);
  info.modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

bool servable(const struct stat& st) { return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode); }

Result<FileInfo> statBlocking(int root, const std::string& path) {
  // O_PATH is enough for fstat, needs no read permission on the file and does not block on a FIFO.
  int fd = openBeneath(root, rel(path), O_PATH);
  if (fd < 0) return std::unexpected(fromErrno(-fd));
  Fd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(fromErrno(errno));
  if (!servable(st)) return std::unexpected(Error::notFound);
  return infoOf(st, baseName(path));
}

// The parent folder of path, opened beneath the root, and the last segment.
Result<std::pair<Fd, std::string>> parentOf(int root, const std::string& path) {
  if (path == "/") return std::unexpected(Error::permission);
  int fd = openBeneath(root, rel(parentPath(path)), O_PATH | O_DIRECTORY);
  if (fd < 0) return std::unexpected(fromErrno(-fd));
  // For "/a/b" the pair holds a descriptor of a and the name "b". The descriptor keeps pointing to
  // the same folder even if that folder is renamed meanwhile.
  return std::pair<Fd, std::string>{Fd(fd), std::string(baseName(path))};
}

std::string stagingName() {
  unsigned char b[8];
  if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) std::memset(b, 0, sizeof b);
  char out[17];
  // Eight bytes give 16 digits. Each call writes two digits and a NUL that the next call
  // overwrites; the last NUL lands in out[16].
  for (int i = 0; i < 8; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
  return std::string(LocalFileSystem::kStagingPrefix) + out;
}

// Removes name inside dir and everything below it, following no link.
int removeTree(int dir, const std::string& name, int depth = 0) {
  // Each level keeps a directory stream open while it recurses, so this bounds descriptors as well
  // as stack.
  if (depth > 256) return ELOOP;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno;
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return e;
  }
  // Names are collected before anything is deleted, because readdir makes no promise about entries
  // that change during a scan.
  std::vector<std::string> names;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  // A failing child does not stop its siblings. The first error is kept, and the folder itself is
  // then left in place.
  int err = 0;
  for (auto& n : names)
    if (int e = removeTree(::dirfd(d), n, depth + 1); e && !err) err = e;
  ::closedir(d);
  if (err) return err;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Reads go by explicit offset and share no file position, so they may come in any order. info_ is
// a snapshot from the time of opening.
class LocalReadFile : public ReadFile {
 public:
  LocalReadFile(Fd fd, FileInfo info) : fd_(std::move(fd)), info_(std::move(info)) {}
  const FileInfo& info() const override { return info_; }
  net::awaitable<Result<std::size_t>> read(std::uint64_t offset, std::span<char> buffer) override {
    int fd = fd_.get();
    auto result = co_await net::offload([fd, offset, buffer]() -> Result<std::size_t> {
      for (;;) {
        auto n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(fromErrno(errno));
      }
    });
    co_return result;
  }

 private:
  Fd fd_;
  FileInfo info_;
};

// Takes pieces in order, then one commit or abort. dir_ stays open throughout, so the staging name
// and the final name are resolved in the same folder.
class LocalWriteFile : public WriteFile {
 public:
  LocalWriteFile(Fd dir, Fd file, std::string name, std::string staging)
      : dir_(std::move(dir)), file_(std::move(file)), name_(std::move(name)), staging_(std::move(staging)) {}
  ~LocalWriteFile() override {
    // The destructor body runs before the members are destroyed, so dir_ is still open here.
    if (!done_) ::unlinkat(dir_.get(), staging_.c_str(), 0);
  }

  net::awaitable<Outcome> write(std::string_view piece) override {
    int fd = file_.get();
    auto result = co_await net::offload([fd, piece]() -> Outcome {
      std::size_t off = 0;
      // write may accept only part: if 4096 of 10000 bytes go out, the next round sends the
      // remaining 5904.
      while (off < piece.size()) {
        auto n = ::write(fd, piece.data() + off, piece.size() - off);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(fromErrno(errno));
        }
        off += static_cast<std::size_t>(n);
      }
      return {};
    });
    co_return result;
  }

  net::awaitable<Result<bool>> commit() override {
    auto result = co_await net::offload([this]() -> Result<bool> {
      // From here commit deals with the staging name itself: drop removes it on failure and the
      // rename consumes it on success, so the destructor must leave it alone.
      done_ = true;
      auto drop = [&](int e) -> Result<bool> {
        ::unlinkat(dir_.get(), staging_.c_str(), 0);
        return std::unexpected(fromErrno(e));
      };
      // Flushing before the rename means that a late write error leaves an existing target
      // untouched.
      if (::fsync(file_.get()) != 0) return drop(errno);
      file_.reset();
      struct stat st {};
      // A link at the target counts as existing, and the rename replaces the link, not the file it
      // points to.
      bool existed = ::fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (existed && S_ISDIR(st.st_mode)) return drop(EISDIR);
      if (::renameat(dir_.get(), staging_.c_str(), dir_.get(), name_.c_str()) != 0) return drop(errno);
      // True when the name is new, false when an earlier file was replaced.
      return !existed;
    });
    co_return result;
  }

  net::awaitable<void> abort() override {
    co_await net::offload([this] {
      done_ = true;
      file_.reset();
      ::unlinkat(dir_.get(), staging_.c_str(), 0);
    });
  }

 private:
  Fd dir_;
  Fd file_;
  std::string name_;
  std::string staging_;
  bool done_ = false;
};
}  // namespace

std::expected<std::shared_ptr<LocalFileSystem>, std::string> LocalFileSystem::open(const std::string& root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(root + ": " + std::strerror(errno));
  return std::make_shared<LocalFileSystem>(fd);
}

LocalFileSystem::~LocalFileSystem() { ::close(root_); }

net::awaitable<Result<FileInfo>> LocalFileSystem::stat(const Context&, std::string path) {
  int root = root_;
  // Capturing by reference works because path and root live in the coroutine frame, which waits
  // for the result.
  auto result = co_await net::offload([&] { return statBlocking(root, path); });
  co_return result;
}

net::awaitable<Result<std::vector<FileInfo>>> LocalFileSystem::list(const Context&, std::string path) {
  int root = root_;
  auto result = co_await net::offload([&]() -> Result<std::vector<FileInfo>> {
    int fd = openBeneath(root, rel(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return std::unexpected(fromErrno(-fd));
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return std::unexpected(fromErrno(errno));
    }
    std::vector<FileInfo> out;
    while (auto* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || name.substr(0, kStagingPrefix.size()) == kStagingPrefix) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // A link is shown only when it resolves beneath the root.
        auto target = statBlocking(root, joinPath(path, name));
        // The entry has the link's name but the target's type, size and time.
        if (target) out.push_back(std::move(*target));
        continue;
      }
      if (servable(st)) out.push_back(infoOf(st, name));
    }
    ::closedir(d);
    return out;
  });
  co_return result;
}

net::awaitable<Result<std::unique_ptr<ReadFile>>> LocalFileSystem::openRead(const Context&,
                                                                            std::string path) {
  int root = root_;
  auto result = co_await net::offload([&]() -> Result<std::unique_ptr<ReadFile>> {
    // O_NONBLOCK: a FIFO must not hold the open.
    int fd = openBeneath(root, rel(path), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(fromErrno(-fd));
    Fd f(fd);
    struct stat st {};
    if (::fstat(f.get(), &st) != 0) return std::unexpected(fromErrno(errno));
    if (!servable(st)) return std::unexpected(Error::notFound);
    return std::make_unique<LocalReadFile>(std::move(f), infoOf(st, baseName(path)));
  });
  co_return result;
}

net::awaitable<Result<std::unique_ptr<WriteFile>>> LocalFileSystem::create(const Context&, std::string path) {
  int root = root_;
  auto result = co_await net::offload([&]() -> Result<std::unique_ptr<WriteFile>> {
    auto parent = parentOf(root, path);
    if (!parent) return std::unexpected(parent.error());
    auto staging = stagingName();
    // O_EXCL makes a name that is already taken fail instead of writing into another upload's
    // file.
    int fd = ::openat(parent->first.get(), staging.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fromErrno(errno));
    return std::make_unique<LocalWriteFile>(std::move(parent->first), Fd(fd), std::move(parent->second),
                                            std::move(staging));
  });
  co_return result;
}

net::awaitable<Outcome> LocalFileSystem::mkdir(const Context&, std::string path) {
  int root = root_;
  auto result = co_await net::offload([&]() -> Outcome {
    // Must come before parentOf, which would answer permission for the root.
    if (path == "/") return std::unexpected(Error::exists);
    auto parent = parentOf(root, path);
    if (!parent) return std::unexpected(parent.error());
    if (::mkdirat(parent->first.get(), parent->second.c_str(), 0755) != 0)
      return std::unexpected(fromErrno(errno));
    return {};
  });
  co_return result;
}

net::awaitable<Outcome> LocalFileSystem::remove(const Context&, std::string path) {
  int root = root_;
  auto result = co_await net::offload([&]() -> Outcome {
    auto parent = parentOf(root, path);
    if (!parent) return std::unexpected(parent.error());
    if (int e = removeTree(parent->first.get(), parent->second)) return std::unexpected(fromErrno(e));
    return {};
  });
  co_return result;
}

net::awaitable<Outcome> LocalFileSystem::rename(const Context&, std::string from, std::string to) {
  int root = root_;
  auto result = co_await net::offload([&]() -> Outcome {
    auto a = parentOf(root, from);
    if (!a) return std::unexpected(a.error());
    auto b = parentOf(root, to);
    if (!b) return std::unexpected(b.error());
    // RENAME_NOREPLACE lets the kernel check and move in one step: an occupied target gives
    // EEXIST, reported as exists, and both entries stay as they were.
    if (::renameat2(a->first.get(), a->second.c_str(), b->first.get(), b->second.c_str(), RENAME_NOREPLACE) !=
        0)
      return std::unexpected(fromErrno(errno));
    return {};
  });
  co_return result;
}

}  // namespace webdav::testing
