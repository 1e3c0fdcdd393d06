/*
 * Checks the XML layer: parsing into elements named by namespace and local name, refusing bad
 * input, and writing an element's content back out. Prefixes are only spelling, so the tests
 * compare resolved names and never the prefixes used.
 */
#include "webdav/xml.hpp"

#include <gtest/gtest.h>

namespace webdav::xml {
namespace {

TEST(Xml, ResolvesAnyPrefixAndDefaultNamespace) {
  // These four spell the same document: two different prefixes, a default namespace, and two
  // prefixes bound to one namespace.
  for (auto body : {
           "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:getetag/></D:prop></D:propfind>",
           "<x:propfind xmlns:x=\"DAV:\"><x:prop><x:getetag/></x:prop></x:propfind>",
           "<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
           "<a:propfind xmlns:a=\"DAV:\" xmlns:b=\"DAV:\"><b:prop><getetag xmlns=\"DAV:\"/></b:prop>"
           "</a:propfind>",
       }) {
    auto doc = Document::parse(body);
    ASSERT_TRUE(doc) << body;
    auto root = doc->root();
    EXPECT_TRUE(root.is(kDav, "propfind")) << body;
    auto prop = root.child(kDav, "prop");
    ASSERT_TRUE(prop) << body;
    ASSERT_EQ(prop->children().size(), 1u);
    EXPECT_TRUE(prop->children()[0].is(kDav, "getetag")) << body;
  }
  auto other = Document::parse("<D:propfind xmlns:D=\"urn:not-dav\"/>");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->root().is(kDav, "propfind"));
  // A declaration counts for the element that carries it, so x:color already resolves to "urn:c".
  auto inner = Document::parse(
      "<propfind xmlns=\"DAV:\"><prop><x:color xmlns:x=\"urn:c\"/><plain xmlns=\"\"/></prop>"
      "</propfind>");
  ASSERT_TRUE(inner);
  auto props = inner->root().child(kDav, "prop")->children();
  EXPECT_EQ(props[0].name(), (Name{"urn:c", "color"}));
  EXPECT_EQ(props[1].name(), (Name{"", "plain"}));
}

TEST(Xml, RefusesMalformedDocuments) {
  // This document is well formed, so its 100 levels of nesting are what should get it refused.
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "<a>";
  for (int i = 0; i < 100; ++i) deep += "</a>";
  // Unbound prefixes are refused on attributes as well as on elements, as x:y shows.
  for (std::string body : {
           std::string("<foo>"),
           std::string("not xml"),
           std::string(""),
           std::string("<D:propfind xmlns:D=\"DAV:\"><D:prop></D:propfind>"),
           std::string("<D:propfind/>"),  // unbound prefix
           std::string("<propfind xmlns=\"DAV:\" xmlns:ns1=\"\"><prop><ns1:foo/></prop></propfind>"),
           std::string("<propfind xmlns=\"DAV:\"><prop x:y=\"1\"/></propfind>"),
           deep,
       })
    EXPECT_FALSE(Document::parse(body)) << body.substr(0, 60);
}

TEST(Xml, InnerXmlDeclaresNamespacesAndEscapes) {
  // The D prefix is declared on lockinfo, outside the content that innerXml returns. The output
  // therefore has to declare namespaces itself to make sense elsewhere.
  auto doc = Document::parse(
      "<D:lockinfo xmlns:D=\"DAV:\"><D:owner>me &amp; <D:href>http://x/?a=1&amp;b=2</D:href>"
      "<o:n xmlns:o=\"urn:o\" k=\"v&quot;\">t</o:n></D:owner></D:lockinfo>");
  ASSERT_TRUE(doc);
  auto owner = doc->root().child(kDav, "owner");
  ASSERT_TRUE(owner);
  // Each child gets its namespace as a default declaration in place of its prefix, and the
  // ampersands and the quote are escaped again.
  EXPECT_EQ(owner->innerXml(),
            "me &amp; <href xmlns=\"DAV:\">http://x/?a=1&amp;b=2</href>"
            "<n xmlns=\"urn:o\" k=\"v&quot;\">t</n>");
}

}  // namespace
}  // namespace webdav::xml
