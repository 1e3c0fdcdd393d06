/*
 * Checks lastElement, openOffered and copyHashed against real entries in a throwaway folder. An
 * offered path must first open as a regular file with a valid name; the descriptor from that open,
 * not the path, is then handed to copyHashed, which writes a new file and reports its length and
 * SHA-256. The tests fix which refusals count as the caller's error (400) and which as a failed
 * open (500), and that an existing destination is left as it was.
 */
#include "engine/offers.hpp"

#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ostrane;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the final name over the X's in place, so the template must be a mutable
    // string of this scope.
    std::string tmpl = (fs::temp_directory_path() / "ostrane-offers-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& content) const {
    std::string p = path + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// Trailing slashes are dropped before the last element is taken, so "/tmp/o/" gives "o". Root and
// empty input still give a non-empty answer, "/" and ".", and validName refuses both.
TEST(OfferPaths, LastElement) {
  EXPECT_EQ(lastElement("/tmp/a.bin"), "a.bin");
  EXPECT_EQ(lastElement("/tmp/o/"), "o");
  EXPECT_EQ(lastElement("/"), "/");
  EXPECT_EQ(lastElement("//"), "/");
  EXPECT_EQ(lastElement("a.bin"), "a.bin");
  EXPECT_EQ(lastElement(""), ".");
}

TEST(OfferPaths, OnlyRegularFilesWithValidNamesOpen) {
  TempDir d;
  const std::string good = d.file("a.bin", "hello");
  d.file(".hidden", "x");
  d.file("a:b.txt", "x");
  fs::create_directory(d.path + "/folder");
  ASSERT_EQ(::mkfifo((d.path + "/pipe").c_str(), 0600), 0);
  fs::create_symlink(good, d.path + "/link.bin");
  // A listening socket bound in the folder.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = d.path + "/sock";
  // sun_path is a small fixed array; a long temporary folder would cut the name and bind the
  // socket somewhere else than the case below opens.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    int status;  // 0 accepted, else the failure's status
  } cases[] = {
      {good, 0},
      {d.path + "/link.bin", 0},  // the user's own link to a file
      {"a.bin", 400},
      {"tmp/a.bin", 400},
      {"", 400},
      {d.path + "/.hidden", 400},
      {d.path + "/a:b.txt", 400},
      {d.path + "/folder", 400},
      {d.path + "/folder/", 400},
      {"/", 400},
      {d.path + "/pipe", 400},
      {"/dev/null", 400},
      {sockPath, 500},  // a socket does not open at all
      {d.path + "/missing.bin", 500},
  };
  for (const auto& c : cases) {
    // Each open runs apart so that a blocking open fails the test instead of hanging it.
    auto done = std::make_shared<std::promise<Result<offeredFile>>>();
    // A future taken from a promise does not wait in its destructor, as one from std::async would,
    // so a stuck open cannot hold up the end of the test.
    auto opened = done->get_future();
    // The thread owns copies of the path and of the shared promise, because after a timeout it may
    // outlive both this iteration and the array of cases.
    std::thread([done, path = c.path] { done->set_value(openOffered(path)); }).detach();
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(5)), std::future_status::ready) << c.path << " blocked";
    auto r = opened.get();
    if (c.status == 0) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
      EXPECT_TRUE(S_ISREG(r->info().st_mode));
      // Both accepted cases lead to the five bytes of "hello"; for the link, the size and type are
      // those of its target.
      EXPECT_EQ(r->info().st_size, 5);
    } else {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(statusOf(r.error()), c.status) << c.path << ": " << r.error().text;
    }
  }
  // Root passes permission checks whatever the mode, so the EACCES case means something only for
  // an ordinary user.
  if (::geteuid() != 0) {
    const std::string locked = d.file("locked.bin", "x");
    ::chmod(locked.c_str(), 0);
    auto r = openOffered(locked);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno, EACCES);
  }
  ::close(sock);
}

TEST(OfferPaths, CopyHashesWhatItCopiesAndNeverReplaces) {
  TempDir d;
  std::string content;
  // The running numbers make the content differ from one buffer to the next, so a repeated or
  // swapped chunk changes the digest. The length passes two full buffers by at least 17 bytes,
  // which brings in a partial last read.
  for (int i = 0; content.size() < offerCopyBuffer * 2 + 17; ++i) content += std::to_string(i) + ",";
  const std::string src = d.file("big.bin", content);
  auto f = openOffered(src).value();
  const std::string dest = d.path + "/source";
  auto copied = copyHashed(f.fd(), dest);
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->bytes, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(copied->sha256, digest(content));
  EXPECT_EQ(readFile(dest).value(), content);
  struct stat st {};
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The copy is created exclusively: an existing name (or a planted link) is an error.
  auto again = openOffered(src).value();
  EXPECT_EQ(copyHashed(again.fd(), dest).error().sysErrno, EEXIST);
  fs::create_symlink(d.path + "/elsewhere", d.path + "/planted");
  EXPECT_FALSE(copyHashed(again.fd(), d.path + "/planted"));
  // Nothing may appear at the link's target: exclusive creation fails on the link itself and does
  // not follow it.
  EXPECT_FALSE(fs::exists(d.path + "/elsewhere"));

  auto empty = openOffered(d.file("empty.bin", "")).value();
  auto e = copyHashed(empty.fd(), d.path + "/empty-source").value();
  EXPECT_EQ(e.bytes, 0);
  EXPECT_EQ(e.sha256, digest(""));
}

}  // namespace
