// Mount servers: one loopback WebDAV server per mounted drive session, reached by the desktop's
// file manager with the user "ostrane" and a random password. The server guards itself (Host,
// path prefix, credentials, write permission, a few method rules), attaches what the drive's
// file system and the Finder journal need to each request, and lives until its session ends.
#pragma once

#include "engine/drive.hpp"
#include "engine/drive_validators.hpp"

#include <net/http.hpp>
#include <net/server.hpp>
#include <webdav/handler.hpp>

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ostrane {

class finderCache;
class finderJournal;

class driveMount;

struct mountSetup {
  boost::asio::io_context& io;
  driveHub& hub;
  const finderCache& cache;
  finderJournal* journal = nullptr;  // null: nothing is journaled
  std::uint16_t avoidPort = 0;       // the port of the mount this one replaces
};

enum class mountFailure { badName, listen };

// How long a closing server waits for the answers of requests in flight.
inline constexpr std::chrono::seconds closeGrace{5};

// The answer writes of one server that have not ended, oldest first. Clients that stop reading
// would otherwise keep any number of answers, and what each holds (a listing, a piece), for the
// write time-out: past the limit, the oldest write is cut off, which ends its connection.
class answerWrites {
 public:
  explicit answerWrites(std::size_t limit) : limit_(limit) {}
  // A write that cut() ends early; the ticket is for leave().
  std::uint64_t enter(std::function<void()> cut);
  void leave(std::uint64_t ticket);

 private:
  const std::size_t limit_;
  std::mutex mu_;
  std::uint64_t next_ = 1;                               // guarded by mu_
  std::map<std::uint64_t, std::function<void()>> open_;  // guarded by mu_
};

// Far more answers than a file manager reads at once.
inline constexpr std::size_t mountOpenWrites = 32;

class driveMount : public driveMountHandle, public std::enable_shared_from_this<driveMount> {
 public:
  // Stops serving: requests still arriving on open connections are turned away, and every
  // connection closes once the requests that have no answer yet have given theirs (a status: the
  // session's end wakes whatever waits on the phone), at the latest after closeGrace.
  void close() override;
  bool closed() const { return closed_.load(); }
  answerWrites& writes() { return writes_; }

  // A request that has no answer on its way yet: the server keeps its connection open when it
  // closes, until answered() or until closeGrace has passed.
  void answering() { ++unanswered_; }
  void answered();

  // The guard chain of every request, then the journal or the WebDAV handler.
  net::awaitable<void> serve(net::Request& req, net::ResponseWriter& w);

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }
  const std::string& password() const { return password_; }
  const std::string& name() const { return name_; }
  // {"url": ..., "password": ...}
  void writeJson(jsonWriter& w) const;

 private:
  friend std::expected<std::shared_ptr<driveMount>, mountFailure> newMount(const mountSetup&,
                                                                           std::shared_ptr<driveSession>,
                                                                           const std::string&,
                                                                           const std::string&);

  std::shared_ptr<readValidators> validators_ = std::make_shared<readValidators>();
  finderJournal* journal_ = nullptr;
  std::string owner_;
  std::string name_;
  std::string prefix_;   // "/" + name, not encoded
  std::string address_;  // "127.0.0.1:<port>", the only Host served
  std::string url_;
  std::string password_;
  std::uint16_t port_ = 0;
  bool writable_ = false;
  std::unique_ptr<webdav::Handler> handler_;
  std::shared_ptr<net::Listener> listener_;
  boost::asio::any_io_executor executor_;
  std::atomic<bool> closed_{false};
  std::atomic<int> unanswered_{0};
  answerWrites writes_{mountOpenWrites};
};

// Listens on 127.0.0.1 (a port the system picks, never avoidPort), makes the password and the
// WebDAV handler, and starts serving.
std::expected<std::shared_ptr<driveMount>, mountFailure> newMount(const mountSetup& setup,
                                                                  std::shared_ptr<driveSession> session,
                                                                  const std::string& deviceName,
                                                                  const std::string& deviceId);

// The mount URL's path form of a device name: "Pixel 8" gives "Pixel%208".
std::string mountPathName(std::string_view name);
// A Basic Authorization value's user and password, or nullopt.
std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view header);

}  // namespace ostrane
