// No request leaves the served folder: "..", encoded slashes and symbolic links pointing out.
#include "fake_http.hpp"

namespace webdav::testing {
namespace {

// Puts a folder with a known file beside the served root, and links to it inside the root. Both
// folders lie under base_, so the base fixture's TearDown removes them together.
class ConfinementTest : public DavFixture {
 protected:
  void SetUp() override {
    // Must come first: it creates base_ and root_, on which the paths below are built.
    DavFixture::SetUp();
    outside_ = base_ / "outside";
    std::filesystem::create_directory(outside_);
    // The content repeats the file name, so one search for "secret" in an answer finds a leaked
    // body as well as a leaked listing.
    std::ofstream(outside_ / "secret") << "secret";
    std::filesystem::create_directory_symlink(outside_, root_ / "linkdir");
    std::filesystem::create_symlink(outside_ / "secret", root_ / "linkfile");
    // A relative target is resolved from the folder holding the link, here root_, so this leads to
    // base_/outside/secret.
    std::filesystem::create_symlink("../outside/secret", root_ / "relative");
    makeDir("in");
    writeFile("in/ok", "fine");
    std::filesystem::create_symlink("in/ok", root_ / "inside-link");
  }
  std::filesystem::path outside_;
};

TEST_F(ConfinementTest, TraversalAndLinksNeverReachOutside) {
  const std::string base = "http://" + kHost + "/Pixel%208/";
  // The defaulted members let a row stop after the path when it needs no headers or body.
  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string body{};
  } cases[] = {
      {"GET", "/Pixel%208/../outside/secret"},
      {"GET", "/Pixel%208/%2e%2e/outside/secret"},
      {"GET", "/Pixel%208/..%2Foutside%2Fsecret"},
      {"GET", "/Pixel%208/linkfile"},
      {"GET", "/Pixel%208/relative"},
      {"GET", "/Pixel%208/linkdir/secret"},
      {"PUT", "/Pixel%208/linkdir/secret", {}, "pwned"},
      {"PUT", "/Pixel%208/linkdir/new", {}, "pwned"},
      {"PUT", "/Pixel%208/../outside/secret", {}, "pwned"},
      {"DELETE", "/Pixel%208/linkdir/secret"},
      {"MKCOL", "/Pixel%208/linkdir/newdir"},
      {"PROPFIND", "/Pixel%208/linkdir", {{"Depth", "1"}}},
      {"MOVE", "/Pixel%208/linkdir/secret", {{"Destination", base + "stolen"}}},
      {"MOVE", "/Pixel%208/in/ok", {{"Destination", base + "linkdir/planted"}}},
      {"MOVE", "/Pixel%208/in/ok", {{"Destination", base + "..%2Foutside%2Fplanted"}}},
      {"LOCK",
       "/Pixel%208/linkdir/locked",
       {{"Depth", "0"}},
       "<lockinfo xmlns=\"DAV:\"><lockscope><exclusive/></lockscope><locktype><write/>"
       "</locktype></lockinfo>"},
  };
  for (auto& c : cases) {
    auto r = call(c.method, c.path, c.headers, c.body);
    // Any 4xx will do, since the refusals may differ by method; a 5xx fails the row.
    EXPECT_GE(r.status, 400) << c.method << " " << c.path;
    EXPECT_LT(r.status, 500) << c.method << " " << c.path;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.method << " " << c.path;
  }
  // Comparing the whole folder catches both directions at once: a planted file or folder would add
  // an entry, and a successful MOVE or DELETE would take "secret" away.
  std::vector<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(outside_)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"secret"});
  // Reads straight from disk, past the handler, to show that the refused PUTs left the content
  // alone.
  EXPECT_EQ(readFile("../outside/secret"), "secret");
  EXPECT_EQ(readFile("in/ok"), "fine");

  // A link that stays inside still works, and links pointing out are not listed.
  EXPECT_EQ(call("GET", "/Pixel%208/inside-link").body, "fine");
  // Depth 1 takes in the root's direct children, where the links lie.
  auto listing = call("PROPFIND", "/Pixel%208/", {{"Depth", "1"}});
  EXPECT_EQ(listing.body.find("linkfile"), std::string::npos);
  EXPECT_EQ(listing.body.find("relative"), std::string::npos);
  EXPECT_NE(listing.body.find("inside-link"), std::string::npos);
  // A link pointing out cannot even be named; its target stays.
  EXPECT_EQ(call("DELETE", "/Pixel%208/linkdir").status, 403);
  EXPECT_EQ(call("DELETE", "/Pixel%208/linkfile").status, 403);
  EXPECT_EQ(readFile("../outside/secret"), "secret");
}

}  // namespace
}  // namespace webdav::testing
