// Catalog copies on a real store: destinations that make no request, and a copy interrupted after it
// was published at its destination.
#include "engine/orvi.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/mount.h>

#include <unistd.h>
#include <cstring>

using namespace ostrane;
namespace fs = std::filesystem;

namespace {

class catalogCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("ostrane-copy-" + randomHex(6));
    root = (base / "root").string();
    mac = (base / "mac").string();
    fs::create_directories(mac);
    openStore();
  }
  void openStore() {
    st = std::move(store::open(root, (base / "inbox").string()).value());
    device = st->pair("Pixel", false, "").value().dev.id;
    auto files = parseOrviUpdate(
        nlohmann::json{{"session", std::string(32, 'a')},
                       {"files", {{{"id", photo}, {"album", "Camera"}, {"name", "x.jpg"}, {"size", 5}}}}});
    ASSERT_TRUE(cat.update(device, files.value(), failPull));
  }
  void TearDown() override {
    if (!disk.empty()) ::umount2(disk.c_str(), MNT_DETACH);
    fs::remove_all(base);
  }
  // Moves the store's root onto a tmpfs of few inodes. Mounting needs root, or a user and mount
  // namespace of the test's own: CTest runs this fixture's cases once more under `unshare -rm`.
  void rootOnSmallDisk() {
    disk = (base / "disk").string();
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m,nr_inodes=64,mode=0700") != 0) {
      const int error = errno;
      disk.clear();
      if (error == EPERM) GTEST_SKIP() << "mounting a tmpfs needs root or a mount namespace (unshare -rm)";
      FAIL() << "cannot mount a tmpfs: " << std::strerror(error);
    }
    root = disk + "/root";
    openStore();
  }
  // Takes every free inode of the small disk, and only of that disk.
  void fillInodes() {
    ASSERT_FALSE(disk.empty());
    for (int i = 0; i < 1000; ++i) {
      const std::string name = disk + "/filler-" + std::to_string(i);
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC);
        return;
      }
      ::close(fd);
    }
    FAIL() << "the small disk never ran out of inodes";
  }

  Result<orviRequest> copyTo(const std::string& path) {
    return cat.request(device, photo, path, [this](const std::string& id, const std::string& p) {
      return st->setDestination(id, device, p);
    });
  }
  // The phone's upload of the requested file, up to the finish.
  task upload(const std::string& id, const std::string& content) {
    task m;
    m.name = "x.jpg";
    m.size = static_cast<std::int64_t>(content.size());
    m.sha256 = digest(content);
    auto t = st->begin(id, device, m).value();
    auto guard = st->lock(id);
    return st->appendChunk(t, 0, content, digest(content)).value();
  }

  fs::path base;
  std::string root, mac, device, disk;
  const std::string photo = std::string(32, 'f');
  std::unique_ptr<store> st;
  orviCatalogs cat;
  orviCatalogs::failPullFn failPull = [this](const std::string& id, const std::string& text) {
    return st->failPull(id, text);
  };
};

TEST_F(catalogCopy, DestinationRulesMakeNoRequest) {
  const std::string longName = mac + "/" + std::string(4096 - mac.size(), 'x');
  ASSERT_EQ(longName.size(), 4097u);
  for (const std::string& path :
       {std::string("x.jpg"), mac + "/missing/x.jpg", mac + "/.x.jpg", mac + "/a:b.jpg", longName}) {
    auto r = copyTo(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().is(fixedError::invalid)) << path;
  }
  EXPECT_TRUE(
      cat.update(device, parseOrviUpdate(nlohmann::json{{"session", std::string(32, 'a')}}).value(), failPull)
          .value()
          .empty());
  EXPECT_TRUE(fs::is_empty(root + "/tasks"));
}

TEST_F(catalogCopy, ControlAfterPublishingToTheDestinationCompletes) {
  // A stop between publishing at the destination and recording completion: whatever control
  // is asked next, the delivered file makes the task complete instead of canceled.
  const std::string dest = mac + "/kept.jpg";
  const auto r = copyTo(dest).value();
  auto t = upload(r.id, "hello");
  t.target = "kept.jpg";
  ASSERT_TRUE(st->save(t));
  ASSERT_EQ(::link(st->partial(r.id).c_str(), dest.c_str()), 0);
  auto done = st->control(r.id, "", "cancel");
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->state, "");
  EXPECT_EQ(readFile(dest).value(), "hello");
}

TEST_F(catalogCopy, CopyIsUploadedOnlyByThePhoneItWasAskedOf) {
  const std::string dest = mac + "/mine.jpg";
  const auto r = copyTo(dest).value();
  const std::string other = st->pair("Other", false, "").value().dev.id;
  task m;
  m.name = "x.jpg";
  m.size = 5;
  m.sha256 = digest("other");
  auto taken = st->begin(r.id, other, m);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(fixedError::notFound));
  EXPECT_FALSE(st->load(r.id));
  // The asked phone's upload still lands at the destination.
  auto t = upload(r.id, "hello");
  auto guard = st->lock(r.id);
  ASSERT_TRUE(st->finishUpload(t));
  EXPECT_EQ(readFile(dest).value(), "hello");
}

TEST_F(catalogCopy, FinishStoppedAroundPublishingNeverReportsADeliveredCopyCanceled) {
  // The finish fails for want of space to save the task record, then the copy is canceled:
  // whatever the finish got done, the answer must match what lies at the destination.
  ASSERT_NO_FATAL_FAILURE(rootOnSmallDisk());
  if (IsSkipped()) return;
  const std::string dest = mac + "/kept.jpg";
  const auto r = copyTo(dest).value();
  auto t = upload(r.id, "hello");
  ASSERT_NO_FATAL_FAILURE(fillInodes());
  {
    auto guard = st->lock(r.id);
    ASSERT_FALSE(st->finishUpload(t));
  }
  auto done = st->control(r.id, "", "cancel");
  ASSERT_TRUE(done) << done.error().text;
  if (fs::exists(dest)) {
    EXPECT_TRUE(done->complete);
    EXPECT_EQ(readFile(dest).value(), "hello");
  } else {
    EXPECT_EQ(done->state, "canceled");
    EXPECT_FALSE(done->complete);
  }
}

}  // namespace
