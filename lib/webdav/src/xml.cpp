/*
 * Parses XML with pugixml and adds what that library leaves out, the resolving of namespaces.
 * Document::parse walks the tree once, rejects bad names and unbound prefixes, and stores a
 * namespace and local name for each element in a map keyed by its node. Element is a light view of
 * a node that looks its name up in that map, so callers compare namespaces and not prefixes. Text
 * can be read trimmed, or the content written out again by innerXml.
 */
#include "webdav/xml.hpp"

#include <cstring>
#include <map>

namespace webdav::xml {

namespace {
using Scope = std::map<std::string, std::string>;  // prefix ("" for the default) -> URI

// D:prop gives D and prop, while prop gives an empty prefix. The split is at the first colon; a
// second one stays in the local part, where parse rejects it.
std::pair<std::string_view, std::string_view> splitQName(std::string_view q) {
  auto colon = q.find(':');
  if (colon == std::string_view::npos) return {{}, q};
  return {q.substr(0, colon), q.substr(colon + 1)};
}

void escapeInto(std::string& out, std::string_view text) {
  for (char c : text) {
    // Both kinds of quote are replaced, so the result fits attribute values as well as text.
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}
}  // namespace

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  escapeInto(out, text);
  return out;
}

std::expected<Document, std::string> Document::parse(std::string_view text, int maxDepth) {
  Document d;
  // The map is keyed by node addresses, so tree and map live together on the heap: moving or
  // copying the Document leaves them where they are.
  d.state_ = std::make_shared<State>();
  auto result = d.state_->doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result) return std::unexpected(std::string("malformed XML: ") + result.description());
  auto root = d.state_->doc.document_element();
  if (!root) return std::unexpected(std::string("no root element"));

  // Walk the tree with an explicit stack so a deep document cannot exhaust the call stack.
  struct Frame {
    pugi::xml_node node;
    Scope scope;
    int depth;
  };
  std::vector<Frame> stack;
  // The xml prefix is bound by the standard itself and may be used undeclared. The root counts as
  // depth 1.
  stack.push_back({root, Scope{{"xml", "http://www.w3.org/XML/1998/namespace"}}, 1});
  while (!stack.empty()) {
    // Each frame has its own copy of the scope, so a declaration reaches an element's descendants
    // but not its siblings.
    Frame f = std::move(stack.back());
    stack.pop_back();
    // With maxDepth 2, the root and its children pass and a grandchild is refused.
    if (f.depth > maxDepth) return std::unexpected(std::string("XML nested too deeply"));
    // Declarations are gathered before any name is resolved, since an element may use a prefix
    // that it declares itself, in whatever order its attributes come.
    for (auto a : f.node.attributes()) {
      std::string_view an = a.name();
      if (an == "xmlns") {
        // An empty value here takes the element out of the default namespace, which is allowed;
        // binding a prefix to an empty value, below, is not.
        f.scope[""] = a.value();
      } else if (an.substr(0, 6) == "xmlns:") {
        if (an.size() == 6) return std::unexpected(std::string("empty namespace prefix"));
        if (*a.value() == '\0') return std::unexpected(std::string("prefix bound to the empty namespace"));
        f.scope[std::string(an.substr(6))] = a.value();
      }
    }
    auto [prefix, local] = splitQName(f.node.name());
    if (local.empty() || local.find(':') != std::string_view::npos)
      return std::unexpected(std::string("bad element name"));
    auto it = f.scope.find(std::string(prefix));
    if (it == f.scope.end()) {
      if (!prefix.empty()) return std::unexpected("unbound prefix " + std::string(prefix));
      d.state_->names[f.node.internal_object()] = Name{"", std::string(local)};
    } else {
      d.state_->names[f.node.internal_object()] = Name{it->second, std::string(local)};
    }
    // Attribute prefixes are just checked for being bound; their resolved names are not stored.
    for (auto a : f.node.attributes()) {
      auto [ap, al] = splitQName(a.name());
      if (!ap.empty() && ap != "xmlns" && !f.scope.count(std::string(ap)))
        return std::unexpected("unbound prefix " + std::string(ap));
    }
    // Children are pushed last to first so that they are popped in document order, and the first
    // error reported is the first in the text.
    for (auto c = f.node.last_child(); c; c = c.previous_sibling())
      if (c.type() == pugi::node_element) stack.push_back({c, f.scope, f.depth + 1});
  }
  return d;
}

// The element keeps a pointer to this Document, which must stay alive and in place while the
// element is in use.
Element Document::root() const { return Element(this, state_->doc.document_element()); }

// The lookup finds an entry because parse recorded one for each element before handing out the
// document.
const Name& Element::name() const { return doc_->state_->names.at(node_.internal_object()); }

std::vector<Element> Element::children() const {
  std::vector<Element> out;
  for (auto c : node_.children())
    if (c.type() == pugi::node_element) out.push_back(Element(doc_, c));
  return out;
}

std::optional<Element> Element::child(std::string_view ns, std::string_view local) const {
  for (auto c : node_.children())
    if (c.type() == pugi::node_element) {
      Element e(doc_, c);
      if (e.is(ns, local)) return e;
    }
  return std::nullopt;
}

std::string Element::text() const {
  std::string out;
  // Text and CDATA directly inside the element are joined; text within child elements is not
  // included.
  for (auto c : node_.children())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  auto b = out.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = out.find_last_not_of(" \t\r\n");
  return out.substr(b, e - b + 1);
}

// Each element is written without a prefix and declares its namespace as the default, so the
// fragment does not depend on declarations outside it.
std::string Element::innerXml() const {
  std::string out;
  struct Item {
    pugi::xml_node node;
    bool closing;
  };
  std::vector<Item> stack;
  for (auto c = node_.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
  while (!stack.empty()) {
    auto [n, closing] = stack.back();
    stack.pop_back();
    if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
      escapeInto(out, n.value());
      continue;
    }
    if (n.type() != pugi::node_element) continue;
    const Name& name = doc_->state_->names.at(n.internal_object());
    if (closing) {
      out += "</" + name.local + ">";
      continue;
    }
    out += "<" + name.local + " xmlns=\"";
    escapeInto(out, name.ns);
    out += "\"";
    for (auto a : n.attributes()) {
      std::string_view an = a.name();
      // Old declarations are replaced by the one written above. Prefixed attributes are dropped,
      // as their prefixes would be unbound in the output.
      if (an == "xmlns" || an.substr(0, 6) == "xmlns:" || an.find(':') != std::string_view::npos) continue;
      out += " " + std::string(an) + "=\"";
      escapeInto(out, a.value());
      out += "\"";
    }
    out += ">";
    // The closing entry goes on the stack before the children, so it comes off after them and the
    // end tag lands in the right place.
    stack.push_back({n, true});
    for (auto c = n.last_child(); c; c = c.previous_sibling()) stack.push_back({c, false});
  }
  return out;
}

}  // namespace webdav::xml
