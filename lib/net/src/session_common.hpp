// Internal pieces shared by the HTTP/1.1 and HTTP/2 sessions.
#pragma once

#include "net/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Two deadlines per connection; when one passes, onExpire runs once (it closes the socket).
class Watchdog {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  Watchdog(boost::asio::any_io_executor ex, std::function<void()> onExpire);
  ~Watchdog() { stop(); }
  void armRead(time_point when) { arm(read_, when); }
  void armWrite(time_point when) { arm(write_, when); }
  void disarmRead() { disarm(read_); }
  void disarmWrite() { disarm(write_); }
  void stop();

 private:
  void arm(boost::asio::steady_timer& t, time_point when);
  void disarm(boost::asio::steady_timer& t);
  boost::asio::steady_timer read_, write_;
  std::function<void()> onExpire_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool fired_ = false;
};

// The live connections of one listener, so that closing the listener ends them too. A closer
// runs on an arbitrary thread and must only post to its connection's executor.
class ConnectionSet {
 public:
  // Registers a connection; once the set is closed the closer runs at once.
  std::uint64_t add(std::function<void()> closer);
  void remove(std::uint64_t id);
  void closeAll();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, std::function<void()>> closers_;
};

// How a connection is ended from outside; set and called only on the connection's executor.
using AbortHook = std::shared_ptr<std::function<void()>>;

// Runs the handler; an exception it lets out is logged and reported as false.
awaitable<bool> callHandler(const Handler& handler, Request& req, ResponseWriter& w);

std::string formatAddress(const boost::asio::ip::tcp::endpoint& ep);
std::string_view reasonPhrase(int status);
bool statusHasBody(int status);
std::string httpDate();
std::optional<std::string> percentDecodePath(std::string_view s);

}  // namespace net
