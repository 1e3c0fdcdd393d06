// PROPFIND and PROPPATCH. Only live properties exist; there is no store for dead ones.
#include "handler_impl.hpp"

#include <deque>

namespace webdav {

namespace {
enum class Prop {
  resourcetype,
  getcontentlength,
  getcontenttype,
  getetag,
  getlastmodified,
  displayname,
  supportedlock,
  lockdiscovery,
};

struct PropName {
  Prop prop;
  std::string_view local;
};
// The order here is the order in which properties appear in a reply to allprop or propname. A new
// property needs an enumerator, a row here and a case in liveValue.
constexpr PropName kLive[] = {
    {Prop::resourcetype, "resourcetype"},       {Prop::getcontentlength, "getcontentlength"},
    {Prop::getcontenttype, "getcontenttype"},   {Prop::getetag, "getetag"},
    {Prop::getlastmodified, "getlastmodified"}, {Prop::displayname, "displayname"},
    {Prop::supportedlock, "supportedlock"},     {Prop::lockdiscovery, "lockdiscovery"},
};

// What a PROPFIND asks for.
struct Query {
  enum Kind { all, names, some } kind = all;
  std::vector<xml::Name> props;  // for some
};

// The first child that is allprop, propname or prop settles the query, and later ones are not
// looked at. With none of them present, the query stays at its default and asks for all.
std::expected<Query, int> parsePropfind(std::string_view body) {
  Query q;
  // A body that is empty or just white space asks for all properties, so it must not reach the
  // parser, which would reject it.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return q;
  auto doc = xml::Document::parse(body);
  if (!doc) return std::unexpected(400);
  auto root = doc->root();
  if (!root.is(xml::kDav, "propfind")) return std::unexpected(400);
  for (auto& child : root.children()) {
    if (child.is(xml::kDav, "allprop")) return q;
    if (child.is(xml::kDav, "propname")) {
      q.kind = Query::names;
      return q;
    }
    if (child.is(xml::kDav, "prop")) {
      q.kind = Query::some;
      // Unknown names are kept as well, since the reply has to list them as not found.
      for (auto& p : child.children()) q.props.push_back(p.name());
      return q;
    }
  }
  return q;
}

// An element for a property name: DAV: names under "D:", others with their own declaration.
std::string emptyElement(const xml::Name& n) {
  if (n.ns == xml::kDav) return "<D:" + n.local + "/>";
  return "<X:" + n.local + " xmlns:X=\"" + xml::escape(n.ns) + "\"/>";
}

std::string_view elementFor(const xml::Name& n) { return n.local; }
}  // namespace

namespace {
// Writes one Multi-Status body in pieces.
class MultiStatus {
 public:
  // Call start once, then add for each resource, then finish. The writer is held by reference and
  // must outlive this object. A false result means a write failed and the caller should stop.
  explicit MultiStatus(net::ResponseWriter& w) : w_(w) {}

  net::awaitable<bool> start() {
    w_.header().set("Content-Type", "application/xml; charset=utf-8");
    // The body is written in pieces and its length is not known yet. This has to precede
    // writeHead, which sends the headers.
    w_.header().erase("Content-Length");
    std::error_code ec = co_await w_.writeHead(207);
    // The opening text just waits in the buffer and leaves with the first flush.
    buffer_ = std::string(kXmlHead) + "<D:multistatus xmlns:D=\"DAV:\">\n";
    co_return !ec;
  }
  net::awaitable<bool> add(const std::string& response) {
    buffer_ += response;
    bool ok = true;
    // Responses are gathered until 65536 bytes are reached, which saves a write for each resource.
    // The buffer may pass that mark by the last response added.
    if (buffer_.size() >= 64 * 1024) ok = co_await flush();
    co_return ok;
  }
  net::awaitable<bool> finish() {
    buffer_ += "</D:multistatus>\n";
    bool ok = co_await flush();
    co_return ok;
  }

 private:
  net::awaitable<bool> flush() {
    std::error_code ec = co_await w_.write(buffer_);
    buffer_.clear();
    co_return !ec;
  }
  net::ResponseWriter& w_;
  std::string buffer_;
};
}  // namespace

namespace {
// The value of a live property for a resource, or nullopt when the resource has none.
std::optional<std::string> liveValue(const Handler::Impl& impl, Prop p, const std::string& path,
                                     const FileInfo& info) {
  // An empty string and nullopt differ: the first is a property that exists with no content, such
  // as resourcetype on a file, the second a property the resource lacks. Values are inserted as
  // XML, so plain text such as names and content types is escaped here.
  switch (p) {
    case Prop::resourcetype: return info.isFolder ? "<D:collection/>" : "";
    case Prop::getcontentlength:
      if (info.isFolder) return std::nullopt;
      return std::to_string(info.size);
    case Prop::getcontenttype:
      if (info.isFolder) return std::nullopt;
      return xml::escape(info.contentType.value_or("application/octet-stream"));
    case Prop::getetag:
      if (info.isFolder) return std::nullopt;
      return xml::escape(etagOf(info));
    case Prop::getlastmodified: return httpDate(info.modified);
    case Prop::displayname: return xml::escape(info.name);
    case Prop::supportedlock:
      return "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope>"
             "<D:locktype><D:write/></D:locktype></D:lockentry>";
    case Prop::lockdiscovery: return impl.lockDiscoveryXml(path);
  }
  return std::nullopt;
}

std::optional<Prop> liveProp(const xml::Name& n) {
  // The namespace must match too: a getetag from another namespace is not a live property.
  if (n.ns != xml::kDav) return std::nullopt;
  for (auto& l : kLive)
    if (l.local == n.local) return l.prop;
  return std::nullopt;
}

std::string propstat(const std::string& props, int status) {
  return "<D:propstat><D:prop>" + props + "</D:prop><D:status>" + statusLine(status) +
         "</D:status></D:propstat>";
}

std::string responseFor(const Handler::Impl& impl, const Query& q, const std::string& path,
                        const FileInfo& info) {
  std::string found, missing;
  auto addValue = [&](std::string_view local, const std::string& value) {
    std::string l(local);
    // An empty value is written as a self-closing element, so a file's resourcetype still shows up
    // as present.
    found += value.empty() ? "<D:" + l + "/>" : "<D:" + l + ">" + value + "</D:" + l + ">";
  };
  switch (q.kind) {
    case Query::all:
      for (auto& l : kLive)
        if (auto v = liveValue(impl, l.prop, path, info)) addValue(l.local, *v);
      break;
    case Query::names:
      // The value is computed just to learn whether it exists, which keeps getcontentlength out of
      // the names listed for a folder.
      for (auto& l : kLive)
        if (liveValue(impl, l.prop, path, info)) found += "<D:" + std::string(l.local) + "/>";
      break;
    case Query::some:
      for (auto& n : q.props) {
        auto p = liveProp(n);
        std::optional<std::string> v;
        // Unknown properties and live ones this resource lacks both leave v empty and land in
        // missing. A folder asked for displayname and getetag gets the first under 200 and the
        // second under 404.
        if (p) v = liveValue(impl, *p, path, info);
        if (v) addValue(elementFor(n), *v);
        else missing += emptyElement(n);
      }
      break;
  }
  std::string out = "<D:response><D:href>" + xml::escape(impl.mount.href(path, info.isFolder)) + "</D:href>";
  // When nothing was asked for by name, both strings are empty; a 200 block with no properties is
  // written then, so the response still has one.
  if (!found.empty() || missing.empty()) out += propstat(found, 200);
  if (!missing.empty()) out += propstat(missing, 404);
  out += "</D:response>\n";
  return out;
}
}  // namespace

net::awaitable<void> Handler::Impl::propfind(Call& c) {
  // Here -1 stands for infinity, which is also what a request without the header means.
  int depth;
  auto d = c.req.headers.find("Depth");
  if (!d || net::iequals(*d, "infinity")) depth = -1;
  else if (*d == "0") depth = 0;
  else if (*d == "1") depth = 1;
  else {
    co_await answer(c.w, 400);
    co_return;
  }
  // The refusal comes before the body is read or the file system is touched.
  if (depth < 0 && !options.infiniteDepth) {
    co_await answerCondition(c.w, 403, "propfind-finite-depth");
    co_return;
  }
  auto body = co_await readSmallBody(c.req, options.xmlLimit);
  if (!body) {
    co_await answer(c.w, body.error());
    co_return;
  }
  auto query = parsePropfind(*body);
  if (!query) {
    co_await answer(c.w, query.error());
    co_return;
  }
  auto& fs = *options.fileSystem;
  auto info = co_await fs.stat(c.ctx, c.path);
  if (!info) {
    co_await answerError(c.w, info.error(), Step::access);
    co_return;
  }
  // A Depth 1 listing is fetched before the head goes out, so its failure still gets a status.
  std::vector<FileInfo> children;
  if (depth != 0 && info->isFolder) {
    auto listed = co_await fs.list(c.ctx, c.path);
    if (!listed) {
      co_await answerError(c.w, listed.error(), Step::access);
      co_return;
    }
    children = std::move(*listed);
  }

  // From start on the status is 207 and cannot be changed, so every check that may answer with an
  // error stands above this line. Later write failures just end the coroutine.
  MultiStatus out(c.w);
  bool ok1 = co_await out.start();
  if (!ok1) co_return;
  bool ok2 = co_await out.add(responseFor(*this, *query, c.path, *info));
  if (!ok2) co_return;
  // Members are written folder by folder; with depth infinity each member folder is listed in
  // turn, up to the configured number of resources.
  std::deque<std::string> folders;
  // Starts at 1 because the requested resource has already been written.
  std::size_t written = 1;
  std::string folder = c.path;
  for (;;) {
    for (auto& e : children) {
      // A name such as two dots, or one with a slash, would yield a path to some other resource,
      // so that entry is left out.
      if (!validSegment(e.name)) continue;
      auto path = joinPath(folder, e.name);
      bool ok = co_await out.add(responseFor(*this, *query, path, e));
      if (!ok) co_return;
      ++written;
      // Folders are queued at the back and taken from the front, so the walk goes level by level:
      // with /a holding b and c, both are written before the members of b.
      if (depth < 0 && e.isFolder) folders.push_back(path);
    }
    children.clear();
    // Empty folders and those that fail to list are passed over until one yields members. The
    // limit is tested between listings, so a folder listed below it is written in full.
    while (children.empty() && !folders.empty() && written < options.infiniteDepthLimit) {
      folder = std::move(folders.front());
      folders.pop_front();
      auto entries = co_await fs.list(c.ctx, folder);
      if (entries) children = std::move(*entries);  // a folder that cannot be listed shows none
    }
    if (children.empty()) break;
  }
  co_await out.finish();
}

net::awaitable<void> Handler::Impl::proppatch(Call& c) {
  std::vector<Target> targets{{c.path, false}};
  int refused = co_await checkWrite(c, std::move(targets));
  // A non-zero result ends the request here, with nothing more written.
  if (refused) co_return;
  auto info = co_await options.fileSystem->stat(c.ctx, c.path);
  if (!info) {
    co_await answerError(c.w, info.error(), Step::access);
    co_return;
  }
  auto body = co_await readSmallBody(c.req, options.xmlLimit);
  if (!body) {
    co_await answer(c.w, body.error());
    co_return;
  }
  auto doc = xml::Document::parse(*body);
  if (!doc || !doc->root().is(xml::kDav, "propertyupdate")) {
    co_await answer(c.w, 400);
    co_return;
  }
  // Properties to set and to remove go into one string, because they all get the same status.
  // Setting one and removing another gives a single block naming both under 403.
  std::string names;
  for (auto& op : doc->root().children()) {
    if (!op.is(xml::kDav, "set") && !op.is(xml::kDav, "remove")) continue;
    for (auto& prop : op.children())
      if (prop.is(xml::kDav, "prop"))
        for (auto& p : prop.children()) names += emptyElement(p.name());
  }
  // An update that names no property has nothing to report on, so it is treated as a bad request.
  if (names.empty()) {
    co_await answer(c.w, 400);
    co_return;
  }
  // No property can be written: live ones are protected and dead ones have no store.
  std::string out(kXmlHead);
  out += "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" +
         xml::escape(mount.href(c.path, info->isFolder)) + "</D:href>" + propstat(names, 403) +
         "</D:response></D:multistatus>\n";
  co_await answerXml(c.w, 207, out);
}

}  // namespace webdav
