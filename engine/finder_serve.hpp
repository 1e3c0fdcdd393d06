// The journaled handling of Finder's file reads (GET) and writes (PUT) on a mount server: the
// WebDAV handler serves the request while the journal watches how it was answered.
#pragma once

#include "engine/finder_history.hpp"

#include <net/http.hpp>
#include <webdav/handler.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace ostrane {

// What one journaled request learns from the file system (attached to the request's values).
struct finderOp {
  finderEntry entry;
  finderJournal* journal = nullptr;
  std::atomic<bool> readErr{false};  // reading from the phone failed
  bool committed = false;            // the phone took the upload
  bool unchanged = false;            // the phone said the upload changed nothing
  bool cutOff = false;               // the upload's body broke off: Finder went away mid-request
};

net::awaitable<void> serveJournaled(finderJournal& journal, const webdav::Handler& handler,
                                    webdav::Values values, const std::string& owner,
                                    const std::string& deviceName, const std::string& path, net::Request& req,
                                    net::ResponseWriter& w);

}  // namespace ostrane
