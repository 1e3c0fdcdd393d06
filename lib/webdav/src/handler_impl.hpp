// Shared between the handler's source files.
#pragma once

#include "webdav/conditions.hpp"
#include "webdav/handler.hpp"
#include "webdav/paths.hpp"
#include "webdav/xml.hpp"

#include <optional>
#include <string>
#include <vector>

namespace webdav {

// One request in progress.
struct Call {
  net::Request& req;
  net::ResponseWriter& w;
  Context ctx;
  std::string path;  // file-system path of the request URL
};

struct Handler::Impl {
  Options options;
  Mount mount;
  std::shared_ptr<LockSystem> locks;

  explicit Impl(Options o);

  net::awaitable<void> serve(net::Request& req, net::ResponseWriter& w, const Values& values);

  net::awaitable<void> options_(Call& c);
  net::awaitable<void> get(Call& c);
  net::awaitable<void> put(Call& c);
  net::awaitable<void> del(Call& c);
  net::awaitable<void> mkcol(Call& c);
  net::awaitable<void> move(Call& c);
  net::awaitable<void> propfind(Call& c);
  net::awaitable<void> proppatch(Call& c);
  net::awaitable<void> lock(Call& c);
  net::awaitable<void> unlock(Call& c);

  // A write to the targets (deep: the whole tree at the path) may go ahead: 0, or the status to
  // answer (400 for a malformed If header, 412, 423), in which case the answer was written.
  struct Target {
    std::string path;
    bool deep;
  };
  // holdLocks false: only the If header is judged (LOCK checks conflicts itself).
  net::awaitable<int> checkWrite(Call& c, std::vector<Target> targets, bool holdLocks = true);

  // The lockdiscovery element's content for the locks covering path.
  std::string activeLockXml(const LockInfo& lock) const;
  std::string lockDiscoveryXml(std::string_view path) const;
};

// The entity tag the handler shows for a file.
std::string etagOf(const FileInfo& info);
ResourceState stateOf(const FileInfo& info);

// Answers that carry no body.
net::awaitable<void> answer(net::ResponseWriter& w, int status);
// An error status for a file-system failure; nothing for canceled.
net::awaitable<void> answerError(net::ResponseWriter& w, Error e, Step step);
// A DAV:error body naming a precondition, e.g. "propfind-finite-depth".
net::awaitable<void> answerCondition(net::ResponseWriter& w, int status, std::string_view condition,
                                     std::string_view inner = {});
net::awaitable<void> answerXml(net::ResponseWriter& w, int status, std::string_view body);

// Reads a small request body. Error: the status to answer (413 too large, 400 otherwise).
net::awaitable<std::expected<std::string, int>> readSmallBody(net::Request& req, std::size_t limit);

std::string statusLine(int status);

inline constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
inline constexpr std::string_view kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

}  // namespace webdav
