/*
 * Runs tables of sample paths through three independent string helpers, with no file system or hub
 * involved. The helpers clean or refuse a path, spot macOS metadata names and choose a content
 * type.
 */
#include "engine/drive_paths.hpp"

#include <gtest/gtest.h>

namespace ostrane {
namespace {

// The limit counts the leading slash: 1 + 4095 = 4096 bytes pass, 4097 are refused. Dot segments
// are refused rather than resolved.
TEST(DrivePaths, CleaningAndRefusal) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/b", "/a/b"},
      {"/a/../b", {}},
      {"/a/./b", {}},
      {"..", {}},
      {"/a\\b", {}},
      {std::string("/a\0b", 4), {}},
      {"/a\rb", {}},
      {"/a\nb", {}},
      {"/...", "/..."},
      {"/a..b", "/a..b"},
      {"/" + std::string(4095, 'x'), "/" + std::string(4095, 'x')},
      {"/" + std::string(4096, 'x'), {}},
  };
  for (auto& c : cases) EXPECT_EQ(drivePath(c.in), c.want) << c.in.size() << " " << c.in.substr(0, 20);
}

// Matching is case-sensitive and covers parent folders too, so "/.Trashes/501" counts.
TEST(DrivePaths, MacMetadata) {
  for (auto p : {"/x/.DS_Store", "/._photo.jpg", "/.Trashes/501", "/a/.fseventsd", "/.Spotlight-V100",
                 "/.TemporaryItems/x", "/.apdisk", "/.AppleDouble", "/.DocumentRevisions-V100/y"})
    EXPECT_TRUE(macMetadata(p)) << p;
  for (auto p : {"/x/.ds_store", "/_photo.jpg", "/a/.profile", "/DCIM/a.jpg", "/", "/x.DS_Store"})
    EXPECT_FALSE(macMetadata(p)) << p;
}

TEST(DrivePaths, ContentTypesByExtension) {
  EXPECT_EQ(driveMIME("/DCIM/a.JPG"), "image/jpeg");
  EXPECT_EQ(driveMIME("/x/b.png"), "image/png");
  EXPECT_EQ(driveMIME("/x/c.pdf"), "application/pdf");
  EXPECT_EQ(driveMIME("/x/noext"), "application/octet-stream");
  EXPECT_EQ(driveMIME("/dir.d/noext"), "application/octet-stream");
  EXPECT_EQ(driveMIME("/x/y.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace ostrane
