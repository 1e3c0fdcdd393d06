// LOCK, UNLOCK and how locks guard writes.
#include "fake_http.hpp"

namespace webdav::testing {
namespace {

using namespace std::chrono_literals;

// A complete request for an exclusive write lock. The owner holds a nested element with the D
// prefix, which matters where the answer's owner text is compared.
const std::string kLockBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:lockinfo xmlns:D=\"DAV:\">"
    "<D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
    "<D:owner><D:href>mailto:me@example.com</D:href></D:owner></D:lockinfo>";

class LocksTest : public DavFixture {
 protected:
  // Locks path and returns the token (without "<>").
  std::string lockPath(const std::string& path, std::string depth = "0", std::string timeout = "Second-100",
                       int expectStatus = 200) {
    // Uses Depth 0 unless told otherwise, although a LOCK without the header means infinity. Tests
    // that need a lock on a whole tree pass the depth explicitly.
    auto r = call("LOCK", path, {{"Depth", depth}, {"Timeout", timeout}}, kLockBody);
    EXPECT_EQ(r.status, expectStatus) << path << "\n" << r.body;
    auto t = r.header("Lock-Token");
    // A refused LOCK leaves the header empty. Returning here keeps size() - 2 from wrapping below
    // zero, and callers that expect a refusal ignore the empty token.
    if (t.size() < 2) return {};
    return t.substr(1, t.size() - 2);
  }
  // Absolute form of the share's URL, for Destination headers and tagged If lists.
  std::string base = "http://" + kHost + "/Pixel%208/";
};

TEST_F(LocksTest, LockAnswerDescribesTheLock) {
  writeFile("f", "1");
  // Sends no Depth on purpose: the answer has to report the default, infinity.
  auto r = call("LOCK", "/Pixel%208/f", {{"Timeout", "Second-100"}}, kLockBody);
  ASSERT_EQ(r.status, 200);
  auto token = r.header("Lock-Token");
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:")) << token;
  // The owner was sent with a D prefix and comes back with its own default namespace, so it keeps
  // its meaning without the client's declarations. The parts are searched one by one, which leaves
  // the text between them free.
  for (auto part :
       {"<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery><D:activelock>",
        "<D:lockscope><D:exclusive/></D:lockscope>", "<D:depth>infinity</D:depth>",
        "<D:owner><href xmlns=\"DAV:\">mailto:me@example.com</href></D:owner>",
        "<D:timeout>Second-100</D:timeout>", "<D:lockroot><D:href>/Pixel%208/f</D:href></D:lockroot>"})
    EXPECT_NE(r.body.find(part), std::string::npos) << part << "\n" << r.body;
  EXPECT_NE(r.body.find(token.substr(1, token.size() - 2)), std::string::npos);

  // Asks in a separate request, which proves that the lock was stored and not merely echoed in the
  // LOCK answer.
  auto found = call("PROPFIND", "/Pixel%208/f", {{"Depth", "0"}},
                    "<propfind xmlns=\"DAV:\"><prop><lockdiscovery/></prop></propfind>");
  EXPECT_NE(found.body.find(token.substr(1, token.size() - 2)), std::string::npos);
}

TEST_F(LocksTest, LockedFileRefusesWritesWithoutItsToken) {
  writeFile("f", "old");
  auto token = lockPath("/Pixel%208/f");
  ASSERT_FALSE(token.empty());
  // An untagged list, which applies to the URL of the request that carries it.
  const std::string mine = "(<" + token + ">)";
  // A condition that holds is not enough. In the second case "Not <DAV:no-lock>" is true, but the
  // lock's own token was not submitted, so the answer is 423. The third submits the right token
  // with a stale entity tag, so its list is false and gives 412. The fourth is cut off in mid
  // token and gives 400.
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } refused[] = {
      {"PUT", {}, 423},
      {"PUT", {{"If", "(<opaquelocktoken:other>) (Not <DAV:no-lock>)"}}, 423},
      {"PUT", {{"If", "(<" + token + "> [\"stale\"])"}}, 412},
      {"PUT", {{"If", "(<" + token}}, 400},
      {"DELETE", {}, 423},
      {"PROPPATCH", {}, 423},
      {"MOVE", {{"Destination", base + "g"}}, 423},
      {"LOCK", {}, 423},
  };
  for (auto& c : refused) {
    // LOCK and PROPPATCH get well-formed XML so that the refusal comes from the lock and not from
    // the parser.
    auto body = c.method == "LOCK" ? kLockBody : std::string("new");
    if (c.method == "PROPPATCH")
      body =
          "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><D:x/></D:prop></D:set>"
          "</D:propertyupdate>";
    auto r = call(c.method, "/Pixel%208/f", c.headers, body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << (c.headers.empty() ? "" : c.headers[0].second);
    // The 423 body must name the locked resource, so the client learns which token it lacks. LOCK
    // is left out of this check.
    if (r.status == 423 && c.method != "LOCK") {
      EXPECT_NE(r.body.find("<D:lock-token-submitted><D:href>/Pixel%208/f</D:href>"), std::string::npos);
    }
  }
  EXPECT_EQ(readFile("f"), "old");

  // Moving another file onto the locked one needs its token too.
  writeFile("g", "other");
  EXPECT_EQ(call("MOVE", "/Pixel%208/g", {{"Destination", base + "f"}}).status, 423);
  EXPECT_EQ(readFile("f"), "old");

  auto etag = call("HEAD", "/Pixel%208/f").header("ETag");
  EXPECT_EQ(call("PUT", "/Pixel%208/f", {{"If", mine}}, "v2").status, 204);
  EXPECT_EQ(readFile("f"), "v2");
  // Fetched after the "v2" write, since the If header below has to carry the tag of the current
  // content.
  etag = call("HEAD", "/Pixel%208/f").header("ETag");
  // Lists are alternatives and the conditions inside one list must hold together. The first pairs
  // the token with the current tag, so the write is both permitted and conditional on the content.
  EXPECT_EQ(call("PUT", "/Pixel%208/f",
                 {{"If", "(<" + token + "> [" + etag + "]) (Not <DAV:no-lock> [" + etag + "])"}}, "v3")
                .status,
            204);
  // A tagged list names its resource by absolute URL, here the same file the request addresses.
  EXPECT_EQ(call("PUT", "/Pixel%208/f", {{"If", "<" + base + "f> " + mine}}, "v4").status, 204);
  EXPECT_EQ(readFile("f"), "v4");
}

TEST_F(LocksTest, RefreshUnlockAndExpiry) {
  writeFile("f", "1");
  auto token = lockPath("/Pixel%208/f", "0", "Second-100");
  // A refresh names the lock in the If header and has no body.
  auto refresh = call("LOCK", "/Pixel%208/f", {{"If", "(<" + token + ">)"}, {"Timeout", "Second-500"}});
  EXPECT_EQ(refresh.status, 200);
  EXPECT_NE(refresh.body.find("<D:timeout>Second-500</D:timeout>"), std::string::npos);
  // An unknown token fails the condition with 412. With neither a body nor an If header, the next
  // request is neither a new lock nor a refresh and gives 400.
  EXPECT_EQ(call("LOCK", "/Pixel%208/f", {{"If", "(<opaquelocktoken:nope>)"}}).status, 412);
  EXPECT_EQ(call("LOCK", "/Pixel%208/f").status, 400);

  // Moves the fixture's clock instead of sleeping. 400 s is past the original 100 s but within the
  // refreshed 500 s; another 101 s makes 501 and ends the lock.
  now_ += 400s;
  EXPECT_EQ(call("PUT", "/Pixel%208/f", {}, "x").status, 423) << "the refresh kept it alive";
  now_ += 101s;
  EXPECT_EQ(call("PUT", "/Pixel%208/f", {}, "x").status, 204) << "expired";

  // The earlier lock has expired, so UNLOCK needs a new one. A missing header or a token without
  // angle brackets gives 400. An unknown token, or the right one sent to a URL it does not cover,
  // gives 409 and leaves the lock in place.
  token = lockPath("/Pixel%208/f");
  EXPECT_EQ(call("UNLOCK", "/Pixel%208/f").status, 400);
  EXPECT_EQ(call("UNLOCK", "/Pixel%208/f", {{"Lock-Token", token}}).status, 400);
  EXPECT_EQ(call("UNLOCK", "/Pixel%208/f", {{"Lock-Token", "<opaquelocktoken:x>"}}).status, 409);
  writeFile("g", "1");
  EXPECT_EQ(call("UNLOCK", "/Pixel%208/g", {{"Lock-Token", "<" + token + ">"}}).status, 409);
  EXPECT_EQ(call("UNLOCK", "/Pixel%208/f", {{"Lock-Token", "<" + token + ">"}}).status, 204);
  EXPECT_EQ(call("PUT", "/Pixel%208/f", {}, "y").status, 204);
  // Once unlocked, the old token makes a conditional write fail.
  EXPECT_EQ(call("PUT", "/Pixel%208/f", {{"If", "(<" + token + ">)"}}, "z").status, 412);
}

TEST_F(LocksTest, CollectionLocksAndUnmappedUrls) {
  makeDir("c");
  writeFile("c/member", "1");
  // Depth infinity covers members that exist and names yet to be created, which the next four
  // requests try in turn.
  auto token = lockPath("/Pixel%208/c", "infinity");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(call("PUT", "/Pixel%208/c/member", {}, "2").status, 423);
  EXPECT_EQ(call("PUT", "/Pixel%208/c/new", {}, "2").status, 423);
  EXPECT_EQ(call("MKCOL", "/Pixel%208/c/sub").status, 423);
  EXPECT_EQ(call("LOCK", "/Pixel%208/c/member", {{"Depth", "0"}}, kLockBody).status, 423);
  // The collection's token is enough for a write to a member, without a lock of the member's own.
  EXPECT_EQ(call("PUT", "/Pixel%208/c/member", {{"If", "(<" + token + ">)"}}, "2").status, 204);
  // A refresh through a member names the collection in a tagged list.
  EXPECT_EQ(call("LOCK", "/Pixel%208/c/member", {{"If", "<" + base + "c> (<" + token + ">)"}}).status, 200);
  // Deleting the collection needs the token and drops the lock.
  EXPECT_EQ(call("DELETE", "/Pixel%208/c").status, 423);
  EXPECT_EQ(call("DELETE", "/Pixel%208/c", {{"If", "(<" + token + ">)"}}).status, 204);
  EXPECT_FALSE(locks_->find(token));

  // A lock on a collection whose member is locked must wait for that member.
  makeDir("d");
  writeFile("d/x", "1");
  auto member = lockPath("/Pixel%208/d/x");
  // The conflict here comes from below: an infinite lock would include d/x, which someone already
  // holds. The 423 is the expected status.
  lockPath("/Pixel%208/d", "infinity", "Second-100", 423);
  EXPECT_EQ(call("DELETE", "/Pixel%208/d").status, 423) << "a locked member guards its folder";

  // LOCK on an unmapped URL makes an empty file.
  auto unmapped = lockPath("/Pixel%208/fresh.txt", "0", "Infinite", 201);
  EXPECT_TRUE(exists("fresh.txt"));
  EXPECT_EQ(readFile("fresh.txt"), "");
  EXPECT_EQ(call("PUT", "/Pixel%208/fresh.txt", {{"If", "(<" + unmapped + ">)"}}, "now").status, 204);
  lockPath("/Pixel%208/no/parent", "0", "Second-1", 409);
  // The lock table is keyed by the path inside the share, without the "/Pixel%208" prefix.
  EXPECT_TRUE(locks_->covering("/no/parent").empty()) << "a failed creation leaves no lock";
}

TEST_F(LocksTest, BadLockRequests) {
  writeFile("f", "1");
  // LOCK takes only depth 0 or infinity, so 1 is refused. Then come malformed timeouts, XML that
  // breaks off and a request with no lock scope. A shared lock is valid but unsupported, hence
  // 501, and 2 << 20 is a body of 2 MiB, over the limit.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {{{"Depth", "1"}}, kLockBody, 400},
      {{{"Timeout", "Second-abc"}}, kLockBody, 400},
      {{{"Timeout", "Fortnight"}}, kLockBody, 400},
      {{}, "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>", 400},
      {{}, "<lockinfo xmlns=\"DAV:\"><locktype><write/></locktype></lockinfo>", 400},
      {{},
       "<lockinfo xmlns=\"DAV:\"><lockscope><shared/></lockscope><locktype><write/></locktype>"
       "</lockinfo>",
       501},
      {{}, std::string(2 << 20, 'x'), 413},
  };
  for (auto& c : cases)
    EXPECT_EQ(call("LOCK", "/Pixel%208/f", c.headers, c.body).status, c.status)
        << (c.headers.empty() ? c.body.substr(0, 50) : c.headers[0].second);
  // None of the refusals may leave a lock behind; one would also turn the 200 expected below into
  // a 423.
  EXPECT_TRUE(locks_->covering("/f").empty());
  // An If header on a new lock is judged against the request URL.
  EXPECT_EQ(call("LOCK", "/Pixel%208/f", {{"If", "(<DAV:no-lock>)"}}, kLockBody).status, 412);
  EXPECT_EQ(call("LOCK", "/Pixel%208/f", {{"If", "(Not <DAV:no-lock>)"}}, kLockBody).status, 200);
  // Drops the lock just granted, which would otherwise make the next LOCK answer 423.
  locks_->removeWithin("/");

  // Absurd timeouts are cut to the maximum; Infinite is kept.
  auto r = call("LOCK", "/Pixel%208/f", {{"Timeout", "Second-99999999999999999999999"}}, kLockBody);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<D:timeout>Second-604800</D:timeout>"), std::string::npos);
}

}  // namespace
}  // namespace webdav::testing
