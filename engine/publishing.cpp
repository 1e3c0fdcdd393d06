/*
 * Puts finished files under their final names without replacing anything, and recognises files
 * already put there. Publishing tries a hard link first, then a flushed copy beside the
 * destination that is linked into place, and last an exclusively created copy. Recognition
 * compares file identity before it falls back to size and SHA-256 digest. The functions keep no
 * shared state and report failures through errno or a Status, so a caller can react to a taken
 * name by trying the next numbered one.
 */
#include "engine/publishing.hpp"

#include "engine/store_files.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

namespace ostrane {

namespace {

// Size of each read. The buffers are vectors because a mebibyte is too much to put on a thread's
// stack.
constexpr std::size_t piece = 1 << 20;

// Gives "/in" for "/in/a.jpg", "/" for "/a.jpg" and "." for a bare name, so a file name can be
// appended after a slash in each case.
std::string folderOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Copies everything from one descriptor to another, then flushes the destination.
Status copyAndFlush(int from, int to, const std::string& fromPath, const std::string& toPath) {
  std::vector<char> buf(piece);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read " + fromPath, errno));
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest is offered again until the whole piece is
    // out.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write " + toPath, errno));
      }
      done += w;
    }
  }
  if (::fsync(to) != 0) return fail(sysError("sync " + toPath, errno));
  return {};
}

// Returns 0 or the errno value, so callers can tell an existing name from a volume that cannot
// link.
int linkRetrying(const std::string& from, const std::string& to) {
  for (;;) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Linux reports a volume without hard links (vfat, exFAT, some FUSE) as EPERM.
bool linksUnsupported(int err) { return err == EOPNOTSUPP || err == EPERM; }

std::size_t lastCharacterLength(std::string_view s) {
  // The last whole UTF-8 sequence, or one byte where the end is not valid UTF-8.
  if (s.empty() || static_cast<unsigned char>(s.back()) < 0x80) return 1;
  // Steps back over continuation bytes to the lead byte. For "é" (c3 a9) the lead is found at
  // length 2 and the pair is valid, giving 2; a cut-off e2 82 fails the check and gives 1, so the
  // caller always makes progress.
  for (std::size_t len = 2; len <= 4 && len <= s.size(); ++len) {
    auto lead = static_cast<unsigned char>(s[s.size() - len]);
    if ((lead & 0xc0) == 0x80) continue;
    if (validUtf8(s.substr(s.size() - len))) return len;
    break;
  }
  return 1;
}

}  // namespace

int openNoFollow(const std::string& path, int flags, int mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// The descriptor is neither rewound nor closed; both are the caller's business. The byte count
// lets the caller compare the length actually read.
Result<fileHash> hashFile(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return fail(makeError("SHA-256 unavailable"));
  std::vector<char> buf(piece);
  fileHash out;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    out.bytes += n;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  out.sha256 = toHex(std::string_view(reinterpret_cast<const char*>(md), len));
  return out;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  // A missing entry on either side counts as different. Inode numbers are unique only within one
  // device, so both fields must match.
  if (::lstat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool verifiedOutput(const std::string& partialPath, const std::string& output, const task& t) {
  if (sameFile(partialPath, output)) return true;
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != t.size) return false;
  // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since the lstat.
  int fd = openNoFollow(output, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  auto h = hashFile(fd);
  ::close(fd);
  // The size is compared again because the file may have changed between lstat and the read.
  return h && h->bytes == t.size && sameSecret(h->sha256, t.sha256);
}

Status publishFile(const std::string& source, const std::string& destination) {
  int err = linkRetrying(source, destination);
  if (err == 0) return {};
  // Only a link across volumes or a volume without links leads to a copy; EEXIST and other errors
  // go back to the caller.
  if (err != EXDEV && !linksUnsupported(err))
    return fail(sysError("link " + source + " " + destination, err));

  int in = openNoFollow(source, O_RDONLY);
  if (in < 0) return fail(sysError("open " + source, errno));
  const std::string folder = folderOf(destination);
  std::string temp;
  int out = -1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The temporary file lies in the destination's folder so that the later link stays within one
    // volume. A name already taken leads to another random one.
    temp = folder + "/.ostrane-copy-" + std::to_string(std::stoull(randomHex(8), nullptr, 16));
    out = openNoFollow(temp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out >= 0 || errno != EEXIST) break;
  }
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(in);
    return fail(sysError("create " + temp, e));
  }
  Status st = copyAndFlush(in, out, source, temp);
  // Some file systems report a failed write only at close; an earlier error is kept instead.
  if (::close(out) != 0 && st) st = fail(sysError("close " + temp, errno));
  ::close(in);
  if (st) {
    err = linkRetrying(temp, destination);
    if (err != 0 && linksUnsupported(err)) {
      // No hard links on the destination's volume at all: an exclusive creation keeps the rule
      // that nothing existing is replaced.
      int from = openNoFollow(temp, O_RDONLY);
      if (from < 0) {
        st = fail(sysError("open " + temp, errno));
      } else {
        int to = openNoFollow(destination, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (to < 0) {
          st = fail(sysError("create " + destination, errno));
        } else {
          st = copyAndFlush(from, to, temp, destination);
          if (::close(to) != 0 && st) st = fail(sysError("close " + destination, errno));
          // This call created the destination exclusively, so removing the incomplete copy cannot
          // delete someone else's file.
          if (!st) ::unlink(destination.c_str());
        }
        ::close(from);
      }
    } else if (err != 0) {
      st = fail(sysError("link " + temp + " " + destination, err));
    }
  }
  ::unlink(temp.c_str());
  return st;
}

// The number goes before the last extension. With n = 2 and a 250-byte ASCII stem ending in
// ".jpg", the suffix " (2).jpg" has 8 bytes, so the stem is cut to 232 and the result has 240. The
// first candidate is the name unchanged, without this limit.
std::string uniqueName(std::string_view name, int n) {
  if (n == 1) return std::string(name);
  std::string_view ext;
  for (std::size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/') break;
    if (name[i] == '.') {
      ext = name.substr(i);
      break;
    }
  }
  std::string number = " (" + std::to_string(n) + ")";
  std::string stem(name.substr(0, name.size() - ext.size()));
  std::string suffix = number + std::string(ext);
  // An extension this long would crowd out the stem, so it is treated as part of the name, and the
  // number goes at the very end.
  if (suffix.size() > 120) {
    suffix = number;
    stem = std::string(name);
  }
  // Lengths are in bytes, but whole characters are removed so that the cut does not split a UTF-8
  // sequence.
  while (!stem.empty() && stem.size() + suffix.size() > 240)
    stem.resize(stem.size() - lastCharacterLength(stem));
  return stem + suffix;
}

}  // namespace ostrane
