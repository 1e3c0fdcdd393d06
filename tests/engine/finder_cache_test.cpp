// The Finder staging folder: the preference, staging files and kept copies of failed uploads.
#include "engine/finder_cache.hpp"
#include "engine/finder_history.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrane {
namespace {

namespace fs = std::filesystem;

// Each test gets a random root folder with its own spool folder inside, so tests can run side by
// side and leave nothing behind.
class Staging : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("staging-" + randomHex(6));
    spool = root / ".finder-spool-1";
    fs::create_directories(spool);
    ASSERT_TRUE(cache.load(root.string()).has_value());
  }
  void TearDown() override { fs::remove_all(root); }
  static std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }
  fs::path root, spool;
  finderCache cache;
};

// A refused folder leaves the preference as it was. An accepted one is stored with symbolic links
// resolved, so "link" is saved as the real path of "big", and the value is on disk at once for a
// new object to load.
TEST_F(Staging, PreferenceRules) {
  fs::create_directories(root / "big");
  fs::create_symlink(root / "big", root / "link");
  std::ofstream(root / "file") << "x";
  EXPECT_FALSE(cache.set("relative/path").has_value());
  EXPECT_FALSE(cache.set((root / "missing").string()).has_value());
  EXPECT_FALSE(cache.set((root / "file").string()).has_value());
  EXPECT_EQ(cache.preference(), "");
  auto set = cache.set((root / "link").string());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(*set, fs::canonical(root / "big").string());
  EXPECT_EQ(entries(root / "big"), 0u);  // the probe left nothing behind
  finderCache reloaded;
  ASSERT_TRUE(reloaded.load(root.string()).has_value());
  EXPECT_EQ(reloaded.preference(), *set);
  ASSERT_TRUE(cache.set("").has_value());
  EXPECT_EQ(cache.preference(), "");
  std::ifstream f(root / "finder-cache.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "{\"folder\":\"\"}\n");
}

// Loading reports the damage instead of quietly going back to the default folder.
TEST_F(Staging, DamagedPreferenceFileFailsLoad) {
  std::ofstream(root / "finder-cache.json") << "{";
  finderCache c;
  EXPECT_FALSE(c.load(root.string()).has_value());
}

TEST_F(Staging, KeptCopiesOfFailedUploads) {
  auto journal = finderJournal::open(root.string());
  ASSERT_TRUE(journal.has_value());
  finderEntry row;
  row.id = randomHex(16);
  row.path = "/DCIM/photo.jpg";

  // Spool folder: a named file, kept as a hard link.
  auto named = cache.create(spool.string());
  ASSERT_TRUE(named.has_value());
  EXPECT_FALSE(named->anonymous);
  ASSERT_EQ(::write(named->fd, "hello", 5), 5);
  EXPECT_TRUE(preserveUpload(**journal, *named, row));
  struct stat a {
  }, b{};
  ::stat(named->path.c_str(), &a);
  ::stat((*journal)->payload(row).c_str(), &b);
  // Equal inode numbers prove that both names point to the same file, so no bytes were copied.
  EXPECT_EQ(a.st_ino, b.st_ino);
  ::close(named->fd);

  // Chosen folder: an anonymous file, kept as a byte copy; nothing stays in the folder.
  fs::create_directories(root / "chosen");
  ASSERT_TRUE(cache.set((root / "chosen").string()).has_value());
  auto anon = cache.create(spool.string());
  ASSERT_TRUE(anon.has_value());
  EXPECT_TRUE(anon->anonymous);
  EXPECT_EQ(entries(root / "chosen"), 0u);
  // These 3 MiB go through the same descriptor that is copied later, which leaves its offset at
  // the end. The copy must therefore begin at offset 0 by itself, or the kept file would be empty.
  std::string data(3 << 20, 'z');
  ASSERT_EQ(::write(anon->fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  finderEntry second = row;
  // The kept copy's name comes from the row's id and path, so a second copy needs a new id.
  second.id = randomHex(16);
  EXPECT_TRUE(preserveUpload(**journal, *anon, second));
  ::close(anon->fd);
  std::ifstream kept((*journal)->payload(second), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), data);
  EXPECT_EQ(entries(root / "chosen"), 0u);
  // A kept copy never overwrites an existing one.
  auto again = cache.create(spool.string());
  // The row is unchanged, so its kept copy already exists and the call must refuse.
  EXPECT_FALSE(preserveUpload(**journal, *again, second));
  ::close(again->fd);
}

}  // namespace
}  // namespace ostrane
