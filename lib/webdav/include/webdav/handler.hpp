// The WebDAV request handler (class 1 and 2: exclusive write locks). It maps methods onto a
// FileSystem, keeps locks in a LockSystem, and writes Multi-Status bodies as it goes.
//
// COPY is refused with 405; properties cannot be changed (PROPPATCH answers 403 for each);
// PROPFIND with Depth: infinity is refused with the finite-depth 403 unless enabled.
#pragma once

#include "net/http.hpp"
#include "webdav/filesystem.hpp"
#include "webdav/locks.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace webdav {

struct Options {
  // The decoded path the handler serves under, e.g. "/Pixel 8": stripped from request paths and
  // put in front of every href. Both "/Pixel 8" and "/Pixel 8/" name the root.
  std::string prefix;
  std::shared_ptr<FileSystem> fileSystem;
  std::shared_ptr<LockSystem> locks;                   // null: a new one for this handler
  bool infiniteDepth = false;                          // answer PROPFIND with Depth: infinity
  std::size_t infiniteDepthLimit = 100000;             // resources listed by one infinite PROPFIND
  std::size_t xmlLimit = 1 << 20;                      // PROPFIND, PROPPATCH and LOCK bodies
  std::size_t readPiece = 256 * 1024;                  // bytes asked of ReadFile::read at a time
  std::size_t writePiece = 256 * 1024;                 // bytes handed to WriteFile::write at a time
  std::chrono::seconds defaultLockTimeout{3600};       // LOCK without a Timeout header
  std::chrono::seconds maxLockTimeout{7 * 24 * 3600};  // longer Second-N values are cut to this
};

class Handler {
 public:
  explicit Handler(Options options);

  // values: what the caller attaches for its file system (see Context).
  net::awaitable<void> serve(net::Request& req, net::ResponseWriter& w, Values values) const;
  net::awaitable<void> serve(net::Request& req, net::ResponseWriter& w) const;
  // A net::Handler sharing this handler's state.
  net::Handler handler() const;

  LockSystem& locks() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace webdav
