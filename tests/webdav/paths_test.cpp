/*
 * Checks how URL paths become decoded internal paths and back. Segments are split before they are
 * decoded, so an escaped slash cannot create a new one. Mount adds its prefix when building links
 * and removes it when mapping requests, and reports refusals as HTTP status codes.
 */
#include "webdav/paths.hpp"

#include <gtest/gtest.h>

namespace webdav {
namespace {

TEST(Paths, EncodesEachSegment) {
  struct Case {
    std::string name, encoded;
  } cases[] = {
      {"a b", "a%20b"},
      {"照片", "%E7%85%A7%E7%89%87"},
      {"#1", "%231"},
      {"100%", "100%25"},
      {"what?", "what%3F"},
      {"a/b", "a%2Fb"},
      {"keep-._~$&+,:;=@", "keep-._~$&+,:;=@"},
      {"\"<>'", "%22%3C%3E%27"},
  };
  // Encoding works on UTF-8 bytes, so each of the two Chinese characters becomes three escapes.
  // Names without a slash must survive the round trip.
  for (auto& c : cases) {
    EXPECT_EQ(encodeSegment(c.name), c.encoded) << c.name;
    auto back = decodeSegments("/" + c.encoded);
    if (c.name.find('/') == std::string::npos) {
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(*back, std::vector<std::string>{c.name});
    } else {
      EXPECT_FALSE(back) << "an encoded slash must not split or join segments";
    }
  }
}

TEST(Paths, DecodeRefusesTraversalAndBadEscapes) {
  // Dot segments are refused in plain and escaped form, with hex digits in either case, as are
  // escaped slashes, NUL bytes and incomplete escapes.
  for (auto raw :
       {"/a/../b", "/a/%2e%2E/b", "/..", "/./a", "/a/%2E", "/a%2fb", "/a%00b", "/a%", "/a%4", "/a%zz"})
    EXPECT_FALSE(decodeSegments(raw)) << raw;
  auto ok = decodeSegments("//a//b/");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b"}));
}

TEST(Paths, MountStripsPrefixAndBuildsHrefs) {
  // The prefix is given decoded and compared by whole segments: "/Pixel%2080" decodes to "Pixel
  // 80", which is a different folder and gives 404. Malformed or climbing paths give 400.
  Mount m("/Pixel 8");
  struct Case {
    std::string raw;
    std::expected<std::string, int> path;
  } cases[] = {
      {"/Pixel%208", "/"},
      {"/Pixel%208/", "/"},
      {"/Pixel 8/DCIM", "/DCIM"},
      {"/Pixel%208/DCIM/a%20b.jpg", "/DCIM/a b.jpg"},
      {"/Pixel%2080", std::unexpected(404)},
      {"/Pixel", std::unexpected(404)},
      {"/", std::unexpected(404)},
      {"/Pixel%208/../etc", std::unexpected(400)},
      {"/Pixel%208/a%2F..%2F..%2Fetc", std::unexpected(400)},
  };
  for (auto& c : cases) EXPECT_EQ(m.map(c.raw), c.path) << c.raw;

  EXPECT_EQ(m.href("/", true), "/Pixel%208/");
  EXPECT_EQ(m.href("/DCIM", true), "/Pixel%208/DCIM/");
  EXPECT_EQ(m.href("/a b/照 #?%.txt", false), "/Pixel%208/a%20b/%E7%85%A7%20%23%3F%25.txt");
  Mount bare("");
  EXPECT_EQ(bare.href("/", true), "/");
  EXPECT_EQ(bare.map("/x"), "/x");
}

TEST(Paths, DestinationParsing) {
  // Another host or a path outside the prefix gives 502, since the target lies beyond this mount.
  // Unusable values give 400, including a raw space, which map accepts. Query and fragment are
  // dropped.
  Mount m("/Pixel 8");
  std::string host = "127.0.0.1:8080";
  struct Case {
    std::string value;
    std::expected<std::string, int> path;
  } cases[] = {
      {"http://127.0.0.1:8080/Pixel%208/b.txt", "/b.txt"},
      {"HTTP://127.0.0.1:8080/Pixel%208/dir/", "/dir"},
      {"/Pixel%208/x%20y", "/x y"},
      {"http://127.0.0.1:8080/Pixel%208/b.txt?q=1#frag", "/b.txt"},
      {"http://localhost:8080/Pixel%208/b.txt", std::unexpected(502)},
      {"http://127.0.0.1:8080/Other/b.txt", std::unexpected(502)},
      {"http://127.0.0.1:8080/Pixel%208/../../etc", std::unexpected(400)},
      {"http://127.0.0.1:8080/Pixel%208/a%2Fb", std::unexpected(400)},
      {"ftp://127.0.0.1:8080/Pixel%208/b", std::unexpected(400)},
      {"http://user@127.0.0.1:8080/Pixel%208/b", std::unexpected(400)},
      {"b.txt", std::unexpected(400)},
      {"", std::unexpected(400)},
      {"/Pixel%208/a b", std::unexpected(400)},
  };
  for (auto& c : cases) EXPECT_EQ(m.mapUrl(c.value, host), c.path) << c.value;
}

TEST(Paths, Helpers) {
  EXPECT_EQ(parentPath("/a/b"), "/a");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(baseName("/a/b"), "b");
  EXPECT_TRUE(isWithin("/a/b", "/a"));
  EXPECT_TRUE(isWithin("/a", "/a"));
  // A shared text prefix is not enough; the match has to end at a segment boundary.
  EXPECT_FALSE(isWithin("/ab", "/a"));
  EXPECT_TRUE(isWithin("/x", "/"));
}

}  // namespace
}  // namespace webdav
