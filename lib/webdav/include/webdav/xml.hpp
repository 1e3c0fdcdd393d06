// Namespace-aware reading of request bodies over pugixml. Element names are resolved to
// (namespace URI, local name) pairs whatever prefixes the client chose, so "DAV:" elements
// match under "D:", "d:", "lp1:" or a default namespace.
#pragma once

#include <pugixml.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace webdav::xml {

inline constexpr std::string_view kDav = "DAV:";

struct Name {
  std::string ns;
  std::string local;
  bool operator==(const Name&) const = default;
  bool is(std::string_view n, std::string_view l) const { return ns == n && local == l; }
};

class Document;

class Element {
 public:
  const Name& name() const;
  bool is(std::string_view ns, std::string_view local) const { return name().is(ns, local); }
  std::vector<Element> children() const;  // element children in order
  std::optional<Element> child(std::string_view ns, std::string_view local) const;
  std::string text() const;  // the text directly inside, trimmed
  // The content re-written as XML with every namespace declared where it is used, for echoing a
  // client's fragment (a lock owner) inside a response.
  std::string innerXml() const;

 private:
  friend class Document;
  Element(const Document* doc, pugi::xml_node node) : doc_(doc), node_(node) {}
  const Document* doc_;
  pugi::xml_node node_;
};

class Document {
 public:
  // Refuses malformed XML, unbound prefixes, a prefix bound to the empty namespace and trees
  // deeper than maxDepth. The error text says why.
  static std::expected<Document, std::string> parse(std::string_view text, int maxDepth = 64);
  Element root() const;

 private:
  friend class Element;
  struct State {
    pugi::xml_document doc;
    std::unordered_map<const void*, Name> names;
  };
  std::shared_ptr<State> state_;
};

// Escapes text for element content and attribute values.
std::string escape(std::string_view text);

}  // namespace webdav::xml
