// PROPFIND, PROPPATCH, OPTIONS and the request path rules.
#include "fake_http.hpp"

namespace webdav::testing {
namespace {

using PropfindTest = DavFixture;

// Collects the text of each href in document order, still percent-encoded as the client would see
// it.
std::vector<std::string> hrefs(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = body.find("<D:href>", pos)) != std::string::npos) {
    auto end = body.find("</D:href>", pos);
    // The 8 is the length of "<D:href>". For an element with no closing tag, end is npos: the rest
    // of the body is taken and the next search ends the loop.
    out.push_back(body.substr(pos + 8, end - pos - 8));
    pos = end;
  }
  return out;
}

TEST_F(PropfindTest, DepthZeroDescribesTheResourceOnly) {
  writeFile("a.txt", "hello");
  // With no body, PROPFIND asks for the standard set of properties.
  auto r = call("PROPFIND", "/Pixel%208/a.txt", {{"Depth", "0"}});
  ASSERT_EQ(r.status, 207);
  EXPECT_EQ(r.header("Content-Type"), "application/xml; charset=utf-8");
  EXPECT_TRUE(r.body.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
  EXPECT_NE(r.body.find("<D:multistatus xmlns:D=\"DAV:\">"), std::string::npos);
  EXPECT_EQ(hrefs(r.body), std::vector<std::string>{"/Pixel%208/a.txt"});
  // 5 is the byte length of "hello". The entity tag starts with a quotation mark, which appears as
  // &quot; in the XML text.
  for (auto part :
       {"<D:getcontentlength>5</D:getcontentlength>", "<D:resourcetype/>",
        "<D:getcontenttype>application/octet-stream</D:getcontenttype>", "<D:getetag>&quot;",
        "<D:getlastmodified>", "<D:displayname>a.txt<",
        "<D:supportedlock><D:lockentry><D:lockscope><D:exclusive/>", "<D:status>HTTP/1.1 200 OK</D:status>"})
    EXPECT_NE(r.body.find(part), std::string::npos) << part;
  // Nothing was requested by name, so nothing can be reported as missing.
  EXPECT_EQ(r.body.find("404 Not Found"), std::string::npos);
}

TEST_F(PropfindTest, DepthOneListsMembersWithEncodedHrefs) {
  makeDir("sub dir");
  // The name mixes characters that would break an unescaped URL: non-ASCII letters, spaces, "#",
  // "%" and "?".
  writeFile("照片 #1 100% what?.jpg", "x");
  writeFile("sub dir/inner", "y");
  auto r = call("PROPFIND", "/Pixel%208/", {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207);
  auto got = hrefs(r.body);
  // Members may arrive in any order, so both sides are compared sorted.
  std::sort(got.begin(), got.end());
  // The two Chinese characters become six UTF-8 bytes, "#" turns into %23, "%" into %25 and "?"
  // into %3F. Folders end in a slash, and "inner" is absent because it lies two levels down.
  EXPECT_EQ(got, (std::vector<std::string>{"/Pixel%208/",
                                           "/Pixel%208/%E7%85%A7%E7%89%87%20%231%20100%25%20what%3F.jpg",
                                           "/Pixel%208/sub%20dir/"}));
  EXPECT_NE(r.body.find("<D:resourcetype><D:collection/></D:resourcetype>"), std::string::npos);
  // The display name is XML text and not a URL, so it stays unencoded.
  EXPECT_NE(r.body.find("<D:displayname>照片 #1 100% what?.jpg</D:displayname>"), std::string::npos);

  // Each href names its resource: following one gets a single response for the same href.
  auto again = call("PROPFIND", "/Pixel%208/sub%20dir/", {{"Depth", "1"}});
  ASSERT_EQ(again.status, 207);
  EXPECT_EQ(hrefs(again.body),
            (std::vector<std::string>{"/Pixel%208/sub%20dir/", "/Pixel%208/sub%20dir/inner"}));
}

TEST_F(PropfindTest, NamedPropertiesAndPropname) {
  makeDir("d");
  // Uses prefixes other than the server's D, so the request can only be understood through its
  // namespaces.
  auto r = call("PROPFIND", "/Pixel%208/d", {{"Depth", "0"}},
                "<?xml version=\"1.0\"?><x:propfind xmlns:x=\"DAV:\"><x:prop><x:resourcetype/>"
                "<x:getcontentlength/><z:color xmlns:z=\"urn:z\"/></x:prop></x:propfind>");
  ASSERT_EQ(r.status, 207);
  // The href gains a trailing slash although the request had none.
  EXPECT_EQ(hrefs(r.body), std::vector<std::string>{"/Pixel%208/d/"});
  auto ok = r.body.find("HTTP/1.1 200 OK"), missing = r.body.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(ok, std::string::npos);
  ASSERT_NE(missing, std::string::npos);
  // A folder has no length; an unknown property is reported missing in its own namespace.
  auto notFound = r.body.substr(ok, missing - ok);
  EXPECT_NE(notFound.find("<D:getcontentlength/>"), std::string::npos);
  EXPECT_NE(notFound.find("<X:color xmlns:X=\"urn:z\"/>"), std::string::npos);
  EXPECT_EQ(r.body.find("getetag"), std::string::npos);

  auto names =
      call("PROPFIND", "/Pixel%208/d", {{"Depth", "0"}}, "<propfind xmlns=\"DAV:\"><propname/></propfind>");
  ASSERT_EQ(names.status, 207);
  EXPECT_NE(names.body.find("<D:resourcetype/>"), std::string::npos);
  // propname returns names without values, so even a folder's resourcetype has to be empty.
  EXPECT_EQ(names.body.find("collection"), std::string::npos);
}

TEST_F(PropfindTest, RefusedRequests) {
  writeFile("a", "1");
  // Depth and XML errors give 400, including a prefix bound to an empty namespace, and 2 MiB of
  // spaces gives 413. "/Pixel%2080/" decodes to "/Pixel 80/": it begins with the same letters as
  // the prefix "/Pixel 8" but is another name, hence 404. Dot segments are refused whether their
  // slashes are plain or written as %2f.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
  } cases[] = {
      {"/Pixel%208/", {{"Depth", "infinity"}}, "", 403},
      {"/Pixel%208/", {}, "", 403},  // no Depth means infinity
      {"/Pixel%208/", {{"Depth", "2"}}, "", 400},
      {"/Pixel%208/", {{"Depth", "1"}}, "<foo>", 400},
      {"/Pixel%208/", {{"Depth", "1"}}, "<D:propfind xmlns:D=\"DAV:\"><D:prop>", 400},
      {"/Pixel%208/",
       {{"Depth", "0"}},
       "<propfind xmlns=\"DAV:\" xmlns:ns1=\"\"><prop><ns1:foo/></prop></propfind>",
       400},
      {"/Pixel%208/", {{"Depth", "0"}}, "<D:other xmlns:D=\"DAV:\"/>", 400},
      {"/Pixel%208/", {{"Depth", "0"}}, std::string(2 << 20, ' '), 413},
      {"/Pixel%208/missing", {{"Depth", "0"}}, "", 404},
      {"/Pixel%2080/", {{"Depth", "0"}}, "", 404},
      {"/Pixel%208/a/../../etc", {{"Depth", "0"}}, "", 400},
      {"/Pixel%208/..%2f..%2fetc", {{"Depth", "0"}}, "", 400},
  };
  for (auto& c : cases) {
    auto r = call("PROPFIND", c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40);
    // The error body tells the client that a finite depth would be accepted.
    if (c.status == 403) {
      EXPECT_NE(r.body.find("<D:propfind-finite-depth>"), std::string::npos);
    }
  }
}

TEST_F(PropfindTest, InfiniteDepthWhenEnabled) {
  makeDir("a/b");
  writeFile("a/b/c", "1");
  // Infinite depth has to be switched on, so this test builds its own handler over the fixture's
  // folder.
  Options o;
  o.prefix = "/Pixel 8";
  o.fileSystem = fs_;
  o.infiniteDepth = true;
  Handler h(o);
  auto r = run(h, Call{"PROPFIND", "/Pixel%208/", {{"Depth", "infinity"}}});
  ASSERT_EQ(r.status, 207);
  auto got = hrefs(r.body);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(
      got, (std::vector<std::string>{"/Pixel%208/", "/Pixel%208/a/", "/Pixel%208/a/b/", "/Pixel%208/a/b/c"}));
}

TEST_F(PropfindTest, LargeListingsAreStreamedInPieces) {
  for (int i = 0; i < 600; ++i) writeFile("file-with-a-long-name-" + std::to_string(i), "");
  auto r = call("PROPFIND", "/Pixel%208", {{"Depth", "1"}});
  ASSERT_EQ(r.status, 207);
  // 600 files plus the folder itself.
  EXPECT_EQ(hrefs(r.body).size(), 601u);
  // More than one write shows that the answer was not sent as a single block, and the closing tag
  // checked next shows that the stream ran to its end.
  EXPECT_GT(r.writes, 1);
  EXPECT_TRUE(r.body.ends_with("</D:multistatus>\n"));
}

TEST_F(PropfindTest, ProppatchRefusesEveryProperty) {
  writeFile("a", "1");
  auto r = call("PROPPATCH", "/Pixel%208/a", {},
                "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:Z=\"urn:z\"><D:set><D:prop>"
                "<Z:author>me</Z:author><D:displayname>x</D:displayname></D:prop></D:set>"
                "<D:remove><D:prop><Z:old/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_EQ(r.status, 207);
  // Properties to set and to remove appear together in request order, without their values. The
  // built-in displayname is refused like the client's own ones.
  EXPECT_NE(r.body.find("<X:author xmlns:X=\"urn:z\"/><D:displayname/><X:old xmlns:X=\"urn:z\"/>"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("HTTP/1.1 403 Forbidden"), std::string::npos);
  // Malformed XML gives 400 on an existing file, while a well-formed update of a missing one gives
  // 404.
  EXPECT_EQ(call("PROPPATCH", "/Pixel%208/a", {}, "<x").status, 400);
  EXPECT_EQ(call("PROPPATCH", "/Pixel%208/nope", {}, "<D:propertyupdate xmlns:D=\"DAV:\"/>").status, 404);
}

TEST_F(PropfindTest, OptionsAndRefusedMethods) {
  auto r = call("OPTIONS", "/Pixel%208");
  EXPECT_EQ(r.status, 200);
  // Class 2 announces locking, which clients look for before they send LOCK.
  EXPECT_EQ(r.header("DAV"), "1, 2");
  EXPECT_NE(r.header("Allow").find("PROPFIND"), std::string::npos);
  // Allow must agree with the 405 that COPY gets below.
  EXPECT_EQ(r.header("Allow").find("COPY"), std::string::npos);

  writeFile("a", "1");
  auto copy = call("COPY", "/Pixel%208/a", {{"Destination", "/Pixel%208/b"}});
  EXPECT_EQ(copy.status, 405);
  EXPECT_FALSE(exists("b"));
  EXPECT_EQ(call("POST", "/Pixel%208/a").status, 405);
}

}  // namespace
}  // namespace webdav::testing
