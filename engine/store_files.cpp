/*
 * Builds the engine's durable file writes from small steps, next to the hashing, random and text
 * checks used around them. writeJSON has writeFlushedTemporary put the whole record into a new
 * file beside the target, renames that over the target and then flushes the folder, so a reader
 * finds either the old record or the new one. The order matters: renaming before the flush could
 * leave a name pointing at missing data after a power loss. File errors go back to the caller as a
 * Status or Result, while a failing random source or SHA-256 ends the process.
 */
#include "engine/store_files.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrane {

namespace {

// Tokens, tickets and passwords come from here: handing out a zero or partial buffer would make
// them predictable, so a failing random source ends the engine.
void randomBytes(void* buf, std::size_t n) {
  if (n == 0) return;
  // RAND_bytes takes its length as an int, so a larger n is refused before the cast could change
  // its value.
  if (n > static_cast<std::size_t>(INT32_MAX) ||
      RAND_bytes(static_cast<unsigned char*>(buf), static_cast<int>(n)) != 1) {
    std::fputs("Ostrane: random source failed\n", stderr);
    std::abort();
  }
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The folder part of a path, with its trailing slash ("" for a bare name).
std::string folderPrefix(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Gives a name that can be opened as a folder, unlike folderPrefix: "a.json" gives ".", "/a.json"
// gives "/" and "/x/a.json" gives "/x".
std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// One write may take only part of the data, so the loop drops what was taken and goes on with the
// rest. A signal that interrupts the call just repeats it.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string randomHex(std::size_t n) {
  std::string raw(n, '\0');
  randomBytes(raw.data(), n);
  return toHex(raw);
}

std::string digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    std::fputs("Ostrane: SHA-256 failed\n", stderr);
    std::abort();
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string toHex(std::string_view raw) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    // A plain char may be negative, which would make the shift index outside digits. As unsigned,
    // byte 0xA7 gives 10 and 7, so "a7".
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xf];
  }
  return out;
}

bool hexPattern(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (!isLowerHex(c)) return false;
  return true;
}

bool idPattern(std::string_view s) { return hexPattern(s, 32); }
bool tokenPattern(std::string_view s) { return hexPattern(s, 64); }

bool validUtf8(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    // A length of 0 marks a malformed sequence; otherwise i jumps over the whole character to the
    // next lead byte.
    std::size_t n = utf8SequenceAt(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '.') return false;
  if (name.size() > 240 || !validUtf8(name)) return false;
  // Going byte by byte is enough for the ASCII cases, since every byte of a multi-byte UTF-8
  // character is 0x80 or above.
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto b = static_cast<unsigned char>(name[i]);
    if (b < 0x20 || b == 0x7f || b == '/' || b == '\\' || b == ':') return false;
    // U+0080-U+009F are C2 80 - C2 9F; the text is valid UTF-8 here, so C2 always has a follower.
    if (b == 0xc2 && static_cast<unsigned char>(name[i + 1]) <= 0x9f) return false;
  }
  return true;
}

bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty texts are equal; answering here keeps possibly null data pointers away from
  // CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint to save reallocations. The loop below reads until end of file, so a
  // file that grows or reports size 0 is still read whole.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(sysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<nlohmann::json> readJSON(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  // A damaged file is the engine's own fault, not the client's: a plain error, not errInvalid.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return fail(makeError("read " + path + ": invalid JSON"));
  return j;
}

Status writeJSON(const std::string& path, std::string_view encoded,
                 const std::function<Status()>& flushFirst) {
  auto temp = writeFlushedTemporary(path, encoded, flushFirst);
  if (!temp) return fail(temp.error());
  if (::rename(temp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp->c_str());
    return fail(sysError("rename " + *temp + " " + path, err));
  }
  // The rename survives a power loss only once the folder is flushed. If this flush fails, the
  // caller gets an error although the new record already stands under path.
  return syncDir(folderOf(path));
}

Result<std::string> writeFlushedTemporary(const std::string& path, std::string_view encoded,
                                          const std::function<Status()>& flushFirst) {
  const std::string prefix = folderPrefix(path);
  std::string temp;
  int fd = -1;
  // O_EXCL refuses a name already in use, and only that case draws another number. Other errors,
  // such as a missing folder, end the loop at once and are reported below.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint64_t r;
    randomBytes(&r, sizeof r);
    temp = prefix + ".writing-" + std::to_string(r);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(sysError("open " + temp, errno));

  Status st = writeAll(fd, encoded, temp);
  if (st && (encoded.empty() || encoded.back() != '\n')) st = writeAll(fd, "\n", temp);
  if (st && flushFirst) {
    // The record's writeback starts before the caller's flush, so that flush's journal commit
    // takes the record along and the record's own flush below finds little left to do.
    ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    st = flushFirst();
  }
  if (st && ::fdatasync(fd) != 0) st = fail(sysError("sync " + temp, errno));
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && st) st = fail(sysError("close " + temp, errno));
  if (!st) {
    ::unlink(temp.c_str());
    return fail(st.error());
  }
  return temp;
}

Status syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sysError("open " + dir, errno));
  Status st;
  if (::fsync(fd) != 0) st = fail(sysError("sync " + dir, errno));
  ::close(fd);
  return st;
}

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return fail(sysError("mkdir", ENOENT));
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir " + dir, ENOTDIR));
  }
  // Walk down from the top, creating each missing folder; existing ones keep their mode.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos, which also ends the loop.
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    // A doubled or trailing slash yields a part ending in "/", whose folder was already handled in
    // the round before.
    if (part.empty() || part.back() == '/') continue;
    if (::mkdir(part.c_str(), 0700) == 0) continue;
    const int err = errno;
    // EEXIST is fine when a folder is there, even one made by someone else meanwhile. Anything
    // else in the way is reported as ENOTDIR, as in the check at the top.
    if (err == EEXIST && ::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(sysError("mkdir " + part, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

}  // namespace ostrane
