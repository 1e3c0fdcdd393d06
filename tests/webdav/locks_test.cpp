/*
 * Checks the lock table and the If header logic that decides whether a write may go ahead. The
 * first test covers parsing alone. The other two share a fixture whose clock moves only when a
 * test changes it, so expiry needs no sleeping. The last test joins the parts: it parses a header,
 * resolves its tags to paths, collects the locks covering the target and passes everything to
 * checkLocks.
 */
#include "webdav/locks.hpp"

#include <gtest/gtest.h>

namespace webdav {
namespace {

using namespace std::chrono_literals;

TEST(IfHeader, ParsesListsTagsNotAndEtags) {
  auto lists = parseIfHeader(
      "<http://h/a> (<opaquelocktoken:1> [\"e1\"]) (Not <DAV:no-lock>)  <http://h/b> ([W/\"e2\"])");
  ASSERT_TRUE(lists);
  ASSERT_EQ(lists->size(), 3u);
  EXPECT_EQ((*lists)[0].tag, "http://h/a");
  ASSERT_EQ((*lists)[0].conditions.size(), 2u);
  EXPECT_TRUE((*lists)[0].conditions[0].isToken);
  EXPECT_EQ((*lists)[0].conditions[0].value, "opaquelocktoken:1");
  EXPECT_FALSE((*lists)[0].conditions[1].isToken);
  EXPECT_EQ((*lists)[0].conditions[1].value, "\"e1\"");
  EXPECT_EQ((*lists)[1].tag, "http://h/a");
  EXPECT_TRUE((*lists)[1].conditions[0].negated);
  EXPECT_EQ((*lists)[1].conditions[0].value, "DAV:no-lock");
  EXPECT_EQ((*lists)[2].tag, "http://h/b");
  EXPECT_EQ((*lists)[2].conditions[0].value, "W/\"e2\"");

  auto untagged = parseIfHeader("(<t1>)(Not<t2>)");
  ASSERT_TRUE(untagged);
  EXPECT_EQ(untagged->size(), 2u);
  EXPECT_FALSE((*untagged)[0].tag);

  // Among these are unclosed lists, empty conditions, a tag with no list, and a header that starts
  // untagged and then uses a tag.
  for (auto bad : {"", "   ", "<t1>", "(<t1>", "()", "(t1)", "([\"e1\")", "(<>)", "(<a b>)",
                   "(<t1>) <http://h/a> (<t2>)", "<http://h/a>", "(Not)", "([*])"})
    EXPECT_FALSE(parseIfHeader(bad)) << bad;
}

// The lock system reads the time through the lambda, so adding to now ages the locks. now is
// declared first so that it is initialized before locks can call it.
struct LockFixture : ::testing::Test {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  LockSystem locks{[this] { return now; }};
};

TEST_F(LockFixture, ConflictsDepthAndExpiry) {
  auto a = locks.create("/d", true, true, "", 10s);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->token.starts_with("opaquelocktoken:"));
  EXPECT_FALSE(locks.create("/d", true, false, "", 10s)) << "same resource";
  EXPECT_FALSE(locks.create("/d/x", false, false, "", 10s)) << "inside a depth-infinity lock";
  auto f = locks.create("/e/f", false, false, "", std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_FALSE(locks.create("/e", true, true, "", 10s)) << "depth infinity over a locked member";
  EXPECT_TRUE(locks.create("/e", true, false, "", 10s)) << "depth 0 ignores members";

  EXPECT_EQ(locks.covering("/d/x/y").size(), 1u);
  // The three are "/d", "/e/f" and the depth 0 lock on "/e".
  EXPECT_EQ(locks.affecting("/").size(), 3u);
  EXPECT_EQ(locks.remaining(*a), 10s);

  // At 5s the refresh moves the end from 10s to 25s. The lock is therefore still found at 20s and
  // gone at 26s, which also frees "/d/x" for a new lock.
  now += 5s;
  ASSERT_TRUE(locks.refresh(a->token, 20s));
  now += 15s;
  EXPECT_TRUE(locks.find(a->token)) << "refresh extended the lock";
  now += 6s;
  EXPECT_FALSE(locks.find(a->token)) << "expired";
  EXPECT_TRUE(locks.create("/d/x", false, false, "", 10s));
  EXPECT_TRUE(locks.find(f->token)) << "infinite locks do not expire";

  locks.removeWithin("/e");
  EXPECT_FALSE(locks.find(f->token));
  EXPECT_FALSE(locks.unlock(f->token));
}

TEST_F(LockFixture, IfEvaluation) {
  auto file = *locks.create("/f", false, false, "", std::nullopt);
  auto dir = *locks.create("/dir", true, true, "", std::nullopt);
  std::map<std::string, std::string> etags{{"/f", "\"e1\""}, {"/free", "\"e2\""}};
  const std::string tok = "<" + file.token + ">", dtok = "<" + dir.token + ">";
  // failed means the header does not hold; locked means a needed token was not submitted. "(Not
  // <DAV:no-lock>)" alone is true, so it passes on "/free", but beside a wrong token on "/f" the
  // result is still locked.
  struct Case {
    std::string path;    // the resource written
    std::string header;  // "" for none
    LockCheck expected;
  } cases[] = {
      {"/free", "", LockCheck::ok},
      {"/f", "", LockCheck::locked},
      {"/free", "(<DAV:no-lock>)", LockCheck::failed},
      {"/free", "(Not <DAV:no-lock>)", LockCheck::ok},
      {"/free", "([\"e2\"])", LockCheck::ok},
      {"/free", "([\"zz\"])", LockCheck::failed},
      {"/f", "(" + tok + ")", LockCheck::ok},
      {"/f", "(<opaquelocktoken:x>) (Not <DAV:no-lock>)", LockCheck::locked},
      {"/f", "(" + tok + " [\"bad\"]) (Not <DAV:no-lock> [\"e1\"])", LockCheck::failed},
      {"/f", "(" + tok + " [\"e1\"]) (Not <DAV:no-lock> [\"e1\"])", LockCheck::ok},
      {"/f", "(" + tok + ") (Not <DAV:no-lock>)", LockCheck::ok},
      {"/f", "(Not " + tok + ")", LockCheck::failed},  // the header is false
      {"/f", "(<DAV:no-lock> [\"e1\"])", LockCheck::failed},
      {"/f", "([\"e1\"])", LockCheck::locked},        // true, but the token is missing
      {"/free", "(" + tok + ")", LockCheck::failed},  // a token of another resource
      {"/dir/new", "(" + dtok + ")", LockCheck::ok},  // inside the depth-infinity lock
      {"/dir/new", "", LockCheck::locked},
      {"/dir/new", "<http://127.0.0.1:8080/dir> (" + dtok + ")", LockCheck::ok},
      {"/dir/new", "<http://elsewhere/dir> (" + dtok + ")", LockCheck::failed},
  };
  for (auto& c : cases) {
    std::vector<ResolvedList> resolved;
    if (!c.header.empty()) {
      auto lists = parseIfHeader(c.header);
      ASSERT_TRUE(lists) << c.header;
      for (auto& l : *lists) {
        // An untagged list applies to the written resource. A tag on this server loses its 21
        // characters of scheme and host, leaving "/dir". A tag for another host leaves paths
        // empty, and such a list is expected not to match.
        ResolvedList r{{}, l.conditions};
        if (!l.tag) r.paths.push_back(c.path);
        else if (l.tag->starts_with("http://127.0.0.1:8080")) r.paths.push_back(l.tag->substr(21));
        resolved.push_back(r);
      }
    }
    // These are the locks whose tokens the write needs; for "/dir/new" that is the lock on "/dir".
    auto required = locks.covering(c.path);
    EXPECT_EQ(checkLocks(c.header.empty() ? nullptr : &resolved, etags, required, locks), c.expected)
        << c.path << " If: " << c.header;
  }
}

}  // namespace
}  // namespace webdav
