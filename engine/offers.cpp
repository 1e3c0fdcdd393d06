#include "engine/offers.hpp"

#include "engine/store_files.hpp"

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ostrane {

namespace {

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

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

std::string lastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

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

}  // namespace ostrane
