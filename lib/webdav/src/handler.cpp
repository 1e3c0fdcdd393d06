// Dispatch and the methods that move file content: OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE.
#include "handler_impl.hpp"

#include "net/router.hpp"

#include <cstdio>
#include <set>

namespace webdav {

namespace {
// Lowercase digits without prefix or padding: 255 gives "ff". A 64-bit value needs at most 16
// digits, so the buffer also has room for the terminating zero.
std::string hex(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A status without an entry gets an empty phrase. statusLine(413) is then "HTTP/1.1 413 ", keeping
// the space that the status line needs before the phrase.
std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 207: return "Multi-Status";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 412: return "Precondition Failed";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// HTTP requires a 405 to name the allowed methods, so the header must be set before the answer
// goes out.
net::awaitable<void> notAllowed(net::ResponseWriter& w) {
  w.header().set("Allow", std::string(kAllow));
  co_await answer(w, 405);
}
}  // namespace

std::string statusLine(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status));
}

// The file system's own tag wins. Otherwise the tag joins modification time in nanoseconds and
// size, both in hex: time 255 and size 16 give "ff-10", with the quotes as part of the tag.
std::string etagOf(const FileInfo& info) {
  if (info.etag) return *info.etag;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(info.modified.time_since_epoch());
  // A time before the epoch has a negative count; the cast wraps it to a large unsigned value that
  // still prints as plain hex.
  return "\"" + hex(static_cast<std::uint64_t>(ns.count())) + "-" + hex(info.size) + "\"";
}

// The leading true stands for a resource that was found; put passes a default ResourceState when
// there is none.
ResourceState stateOf(const FileInfo& info) { return {true, etagOf(info), info.modified}; }

net::awaitable<void> answer(net::ResponseWriter& w, int status) { co_await w.send(status, {}); }

net::awaitable<void> answerError(net::ResponseWriter& w, Error e, Step step) {
  int status = errorStatus(e, step);
  if (status == 0) co_return;
  // In the error table only Error::exists during a creation yields 405, for example MKCOL on a
  // name already taken.
  if (status == 405) w.header().set("Allow", std::string(kAllow));
  co_await answer(w, status);
}

// A read that failed before its head went out: the failure's status, without the file's headers.
net::awaitable<void> refuseRead(net::ResponseWriter& w, Error e) {
  // get has already set these by the time a first read fails. A leftover Content-Length would
  // announce bytes that the error answer does not carry.
  for (auto name :
       {"ETag", "Last-Modified", "Accept-Ranges", "Content-Type", "Content-Range", "Content-Length"})
    w.header().erase(name);
  co_await answerError(w, e, Step::access);
}

net::awaitable<void> answerXml(net::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", "application/xml; charset=utf-8");
  co_await w.send(status, body);
}

// Both condition and inner are inserted as they are, so callers must pass a valid element name and
// finished XML. checkWrite escapes its hrefs before handing them over.
net::awaitable<void> answerCondition(net::ResponseWriter& w, int status, std::string_view condition,
                                     std::string_view inner) {
  std::string body(kXmlHead);
  body += "<D:error xmlns:D=\"DAV:\"><D:" + std::string(condition) + ">" + std::string(inner) +
          "</D:" + std::string(condition) + "></D:error>\n";
  co_await answerXml(w, status, body);
}

net::awaitable<std::expected<std::string, int>> readSmallBody(net::Request& req, std::size_t limit) {
  // A declared length over the limit is refused before any of the body is read; a length equal to
  // the limit passes. A body without a declared length is held to the same limit by readAll.
  if (req.contentLength && *req.contentLength > limit) co_return std::unexpected(413);
  auto body = co_await net::readAll(req, limit);
  if (!body) co_return std::unexpected(body.error() == net::Errc::bodyTooLarge ? 413 : 400);
  co_return std::move(*body);
}

// The members are initialised in declaration order, options first. The other two must read from
// options, because o has been moved from by then. A lock system passed in is shared with its other
// owners; without one the handler gets its own.
Handler::Impl::Impl(Options o)
    : options(std::move(o)),
      mount(options.prefix),
      locks(options.locks ? options.locks : std::make_shared<LockSystem>()) {}

Handler::Handler(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

net::awaitable<void> Handler::serve(net::Request& req, net::ResponseWriter& w, Values values) const {
  // The local copy lives in the coroutine frame and keeps Impl alive if the Handler is destroyed
  // while the request is suspended.
  auto impl = impl_;
  co_await impl->serve(req, w, values);
}

net::awaitable<void> Handler::serve(net::Request& req, net::ResponseWriter& w) const {
  auto impl = impl_;
  // Impl::serve takes the values by reference, so this empty set has to live until the awaited
  // call ends.
  Values values;
  co_await impl->serve(req, w, values);
}

namespace {
// Taking the pointer by value stores it in this coroutine's frame. If the lambda in handler() were
// itself a coroutine, it would reach its capture through the lambda object, which may be gone when
// the coroutine resumes.
net::awaitable<void> serveShared(std::shared_ptr<Handler::Impl> impl, net::Request& req,
                                 net::ResponseWriter& w) {
  Values values;
  co_await impl->serve(req, w, values);
}
}  // namespace

net::Handler Handler::handler() const {
  return [impl = impl_](net::Request& req, net::ResponseWriter& w) { return serveShared(impl, req, w); };
}

LockSystem& Handler::locks() const { return *impl_->locks; }

net::awaitable<void> Handler::Impl::serve(net::Request& req, net::ResponseWriter& w, const Values& values) {
  // The raw path is preferred, with the parsed one used only when it is empty. A failed mapping
  // carries the status to answer, and a 404 goes through the router's own not-found answer.
  auto path = mount.map(req.rawPath.empty() ? req.path : req.rawPath);
  if (!path) {
    if (path.error() == 404) co_await net::notFound(w);
    else co_await answer(w, path.error());
    co_return;
  }
  // Every method borrows this Call by reference. It stays in this frame until the awaited method
  // has finished.
  Call c{req, w, Context{req, values}, std::move(*path)};
  const auto& m = req.method;
  // HTTP method names are case-sensitive, so "get" ends in the 405 branch.
  if (m == "OPTIONS") co_await options_(c);
  else if (m == "GET" || m == "HEAD") co_await get(c);
  else if (m == "PUT") co_await put(c);
  else if (m == "DELETE") co_await del(c);
  else if (m == "MKCOL") co_await mkcol(c);
  else if (m == "MOVE") co_await move(c);
  else if (m == "PROPFIND") co_await propfind(c);
  else if (m == "PROPPATCH") co_await proppatch(c);
  else if (m == "LOCK") co_await lock(c);
  else if (m == "UNLOCK") co_await unlock(c);
  else co_await notAllowed(w);  // COPY included: this server does not copy
}

net::awaitable<void> Handler::Impl::options_(Call& c) {
  c.w.header().set("Allow", std::string(kAllow));
  // Class 2 announces locking support, which clients look for before they send LOCK.
  c.w.header().set("DAV", "1, 2");
  c.w.header().set("MS-Author-Via", "DAV");
  co_await answer(c.w, 200);
}

// Serves GET and HEAD in a fixed order: open, file headers, preconditions, range, body. The
// headers are set early, so each early exit erases those that do not fit its answer.
net::awaitable<void> Handler::Impl::get(Call& c) {
  auto file = co_await options.fileSystem->openRead(c.ctx, c.path);
  if (!file) {
    co_await answerError(c.w, file.error(), Step::access);
    co_return;
  }
  const FileInfo& info = (*file)->info();
  if (info.isFolder) {
    co_await notAllowed(c.w);
    co_return;
  }
  auto state = stateOf(info);
  auto& h = c.w.header();
  h.set("ETag", state.etag);
  h.set("Last-Modified", httpDate(info.modified));
  h.set("Accept-Ranges", "bytes");
  // The file's own type comes first, then one already set on the response, then the generic binary
  // type.
  if (info.contentType) h.set("Content-Type", *info.contentType);
  else if (!h.has("Content-Type")) h.set("Content-Type", "application/octet-stream");

  // Preconditions come before the range, as HTTP orders them: a 412 or 304 must win over a 206 or
  // 416. The 304 keeps ETag and Last-Modified so that the client can match its cached copy.
  switch (evaluatePreconditions(c.req.headers, c.req.method, state)) {
    case Precondition::failed:
      h.erase("Content-Type");
      co_await answer(c.w, 412);
      co_return;
    case Precondition::notModified:
      h.erase("Content-Type");
      h.erase("Accept-Ranges");
      co_await answer(c.w, 304);
      co_return;
    case Precondition::proceed: break;
  }

  std::uint64_t first = 0, length = info.size;
  int status = 200;
  auto range = chooseRange(c.req.headers, info.size, state);
  if (range.kind == RangeChoice::unsatisfiable) {
    h.erase("Content-Type");
    h.set("Content-Range", "bytes */" + std::to_string(info.size));
    co_await answer(c.w, 416);
    co_return;
  }
  if (range.kind == RangeChoice::partial) {
    status = 206;
    first = range.first;
    // The last position is inclusive, hence the added one: 0 to 99 of 1000 bytes is a length of
    // 100, shown as "bytes 0-99/1000".
    length = range.last - range.first + 1;
    h.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                               std::to_string(info.size));
  }
  h.set("Content-Length", std::to_string(length));
  // HEAD gets the same headers as GET, Content-Length included. An empty file must leave here too:
  // further down, an empty first piece counts as a file that ended early and would be answered
  // with 502.
  if (c.req.method == "HEAD" || length == 0) {
    co_await c.w.writeHead(status);
    co_return;
  }

  // The first piece is read before the head goes out: a read that fails at once is answered with
  // the failure's own status, as a failed open is. Only a failure after bytes went out leaves the
  // body short of its Content-Length, which ends the connection.
  (*file)->willRead(first, length);
  // The end is exclusive, and both loops below stop once offset reaches it.
  std::uint64_t offset = first, end = first + length;
  // A viewable file hands out its bytes directly and they go to the writer without a buffer of
  // ours. The other path below does the same steps with a buffer.
  if ((*file)->viewable()) {
    // The smaller value is picked in 64 bits before the cast, so a huge length is not cut down on
    // a platform with a narrower size_t.
    auto bytes = co_await (*file)->view(
        offset, static_cast<std::size_t>(std::min<std::uint64_t>(options.readPiece, length)));
    // A file that holds nothing at its start any more ended before its announced size.
    if (!bytes || bytes->empty()) {
      co_await refuseRead(c.w, bytes ? Error::incomplete : bytes.error());
      co_return;
    }
    // A true result from the writer ends the transfer. No other status can be sent once the head
    // may be out.
    if (co_await c.w.writeHead(status)) co_return;
    while (true) {
      if (co_await c.w.write(*bytes)) co_return;
      // Progress counts the bytes received, not those asked for, so a short piece is simply
      // followed by another. With a length of 10 and pieces of 4, the requests are 4, 4 and 2.
      offset += bytes->size();
      if (offset >= end) co_return;
      auto want = std::min<std::uint64_t>(options.readPiece, end - offset);
      bytes = co_await (*file)->view(offset, static_cast<std::size_t>(want));
      // As below: a failure or a shrunken file leaves the body short, which ends the connection.
      if (!bytes || bytes->empty()) co_return;
    }
  }
  // The buffer is no larger than the part to send, so a small file does not cost a full piece.
  std::string buffer(std::min<std::uint64_t>(options.readPiece, length), '\0');
  auto n = co_await (*file)->read(offset, std::span<char>(buffer.data(), buffer.size()));
  if (!n || *n == 0) {
    co_await refuseRead(c.w, n ? Error::incomplete : n.error());
    co_return;
  }
  if (co_await c.w.writeHead(status)) co_return;
  while (true) {
    if (co_await c.w.write(std::string_view(buffer.data(), *n))) co_return;
    offset += *n;
    if (offset >= end) co_return;
    // Capping at what is left keeps the last read from going past the range and sending more than
    // Content-Length promised.
    auto want = std::min<std::uint64_t>(buffer.size(), end - offset);
    n = co_await (*file)->read(offset, std::span<char>(buffer.data(), want));
    // A failure or a file that shrank after the head went out: the body stays short of its
    // Content-Length, which ends the connection.
    if (!n || *n == 0) co_return;
  }
}

// Refusals and preconditions come before create, so a rejected request opens no file for writing.
// After that, a failed body read or write leads to abort, and a fully read body leads to commit.
net::awaitable<void> Handler::Impl::put(Call& c) {
  if (c.req.headers.has("Content-Range")) {
    // A partial PUT would replace the whole file with the fragment.
    co_await answer(c.w, 400);
    co_return;
  }
  if (c.path == "/") {
    co_await notAllowed(c.w);
    co_return;
  }
  std::vector<Target> targets{{c.path, false}};
  // A result other than 0 means checkWrite has already answered; a second answer here would be
  // wrong. The same holds in the other writing methods.
  int refused = co_await checkWrite(c, std::move(targets));
  if (refused) co_return;
  auto& h = c.req.headers;
  // The extra stat is made only when a precondition header needs it. A missing file is no error at
  // this point: it becomes a default state, so that a client can ask to create only.
  if (h.has("If-Match") || h.has("If-None-Match") || h.has("If-Unmodified-Since")) {
    auto info = co_await options.fileSystem->stat(c.ctx, c.path);
    if (!info && info.error() != Error::notFound) {
      co_await answerError(c.w, info.error(), Step::access);
      co_return;
    }
    ResourceState state = info ? stateOf(*info) : ResourceState{};
    if (evaluatePreconditions(h, c.req.method, state) != Precondition::proceed) {
      co_await answer(c.w, 412);
      co_return;
    }
  }

  auto file = co_await options.fileSystem->create(c.ctx, c.path);
  if (!file) {
    co_await answerError(c.w, file.error(), Step::create);
    co_return;
  }
  std::string buffer(options.writePiece, '\0');
  for (;;) {
    // A request without a body goes straight to commit and gives an empty file.
    if (!c.req.body) break;
    auto n = co_await c.req.body->read(std::span<char>(buffer.data(), buffer.size()));
    if (!n) {
      co_await (*file)->abort();
      co_await answer(c.w, n.error() == net::Errc::bodyTooLarge ? 413 : 400);
      co_return;
    }
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    auto written = co_await (*file)->write(std::string_view(buffer.data(), *n));
    if (!written) {
      co_await (*file)->abort();
      co_await answerError(c.w, written.error(), Step::create);
      co_return;
    }
  }
  auto created = co_await (*file)->commit();
  if (!created) {
    co_await answerError(c.w, created.error(), Step::create);
    co_return;
  }
  // commit returns true for a newly created file and false for a replaced one.
  co_await answer(c.w, *created ? 201 : 204);
}

net::awaitable<void> Handler::Impl::del(Call& c) {
  if (c.path == "/") {
    co_await answer(c.w, 403);
    co_return;
  }
  // Deep, because removing a folder also removes what is locked beneath it.
  std::vector<Target> targets{{c.path, true}};
  int refused = co_await checkWrite(c, std::move(targets));
  if (refused) co_return;
  // The stat gives the 404 for a missing path and tells whether Depth matters, which it does only
  // for a folder.
  auto info = co_await options.fileSystem->stat(c.ctx, c.path);
  if (!info) {
    co_await answerError(c.w, info.error(), Step::access);
    co_return;
  }
  auto depth = c.req.headers.find("Depth");
  if (info->isFolder && depth && !net::iequals(*depth, "infinity")) {
    co_await answer(c.w, 400);
    co_return;
  }
  auto removed = co_await options.fileSystem->remove(c.ctx, c.path);
  if (!removed) {
    co_await answerError(c.w, removed.error(), Step::access);
    co_return;
  }
  // Locks are dropped only after the removal succeeded, so a failed DELETE leaves them in place.
  locks->removeWithin(c.path);
  co_await answer(c.w, 204);
}

net::awaitable<void> Handler::Impl::mkcol(Call& c) {
  // The body is judged first: any content gives 415, while a body that is too large or unreadable
  // gives the status from readSmallBody.
  auto body = co_await readSmallBody(c.req, options.xmlLimit);
  if (!body || !body->empty()) {
    // This server knows no MKCOL body type.
    co_await answer(c.w, body ? 415 : body.error());
    co_return;
  }
  if (c.path == "/") {
    co_await notAllowed(c.w);
    co_return;
  }
  std::vector<Target> targets{{c.path, false}};
  int refused = co_await checkWrite(c, std::move(targets));
  if (refused) co_return;
  // The creation column of the error table applies: a missing parent reported as notFound becomes
  // 409, and an existing name becomes 405.
  auto made = co_await options.fileSystem->mkdir(c.ctx, c.path);
  if (!made) {
    co_await answerError(c.w, made.error(), Step::create);
    co_return;
  }
  co_await answer(c.w, 201);
}

net::awaitable<void> Handler::Impl::move(Call& c) {
  auto destination = c.req.headers.find("Destination");
  if (!destination) {
    co_await answer(c.w, 400);
    co_return;
  }
  // The destination must map into this same mount; otherwise the mapping's own status is answered.
  auto to = mount.mapUrl(*destination, c.req.headers.get("Host"));
  if (!to) {
    co_await answer(c.w, to.error());
    co_return;
  }
  // An absent Overwrite header means T, as WebDAV defines.
  bool overwrite = true;
  if (auto o = c.req.headers.find("Overwrite")) {
    if (*o == "F" || *o == "f") overwrite = false;
    else if (*o != "T" && *o != "t") {
      co_await answer(c.w, 400);
      co_return;
    }
  }
  auto depth = c.req.headers.find("Depth");
  if (depth && !net::iequals(*depth, "infinity")) {
    co_await answer(c.w, 400);
    co_return;
  }
  const std::string& from = c.path;
  // The root cannot move or be replaced, nothing moves onto itself or into its own tree, and
  // an overwrite must not delete a tree holding the source.
  if (from == "/" || *to == "/" || isWithin(*to, from) || isWithin(from, *to)) {
    co_await answer(c.w, 403);
    co_return;
  }
  // Both trees are deep: the source disappears from its old place, and whatever is at the
  // destination may be replaced.
  std::vector<Target> targets{{from, true}, {*to, true}};
  int refused = co_await checkWrite(c, std::move(targets));
  if (refused) co_return;
  auto& fs = *options.fileSystem;
  auto source = co_await fs.stat(c.ctx, from);
  if (!source) {
    co_await answerError(c.w, source.error(), Step::access);
    co_return;
  }
  // Here notFound is the ordinary case of a free destination, and any other error stops the move
  // before something is changed.
  auto target = co_await fs.stat(c.ctx, *to);
  bool existed = false;
  if (target) {
    if (!overwrite) {
      co_await answer(c.w, 412);
      co_return;
    }
    existed = true;
    // The old target and its locks go before the rename, so the moved resource does not inherit
    // locks taken on what it replaced.
    auto removed = co_await fs.remove(c.ctx, *to);
    if (!removed) {
      co_await answerError(c.w, removed.error(), Step::access);
      co_return;
    }
    locks->removeWithin(*to);
  } else if (target.error() != Error::notFound) {
    co_await answerError(c.w, target.error(), Step::move);
    co_return;
  }
  // If the file system reports exists here, the rename column turns it into 412, the same status
  // as a refused overwrite.
  auto renamed = co_await fs.rename(c.ctx, from, *to);
  if (!renamed) {
    co_await answerError(c.w, renamed.error(), Step::move);
    co_return;
  }
  // Locks stay with the URLs they were taken on, so the moved resources have none.
  locks->removeWithin(from);
  co_await answer(c.w, existed ? 204 : 201);
}

}  // namespace webdav
