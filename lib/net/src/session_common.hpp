// Internal pieces shared by the HTTP/1.1 and HTTP/2 sessions.
#pragma once

#include "net/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Two deadlines per connection; when one passes, onExpire runs once (it closes the socket).
// Setting or clearing a deadline only stores it: the one timer is moved only when a deadline comes
// before the time it waits for. When it ends it checks the deadlines and waits again for the
// earliest. A kept-alive connection's requests thus move no timer (each would cost a system call
// and a cancelled wait).
class Watchdog {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  Watchdog(boost::asio::any_io_executor ex, std::function<void()> onExpire);
  ~Watchdog() { stop(); }
  void armRead(time_point when) { set(read_, when); }
  void armWrite(time_point when) { set(write_, when); }
  void disarmRead() { read_ = time_point::max(); }
  void disarmWrite() { write_ = time_point::max(); }
  void stop();

 private:
  void set(time_point& deadline, time_point when);
  void wait(time_point until);
  boost::asio::steady_timer timer_;
  time_point read_ = time_point::max(), write_ = time_point::max();
  time_point waiting_ = time_point::max();  // the end of the timer's pending wait; max: none
  std::function<void()> onExpire_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool fired_ = false;
};

// The live connections of one listener, so that closing the listener ends them too. A closer
// runs on an arbitrary thread and must only post to its connection's executor. A connection counts
// as live from its accept until its last piece of work (an HTTP/2 stream included) has ended.
class ConnectionSet {
 public:
  // Registers a connection; once the set is closed the closer runs at once.
  std::uint64_t add(std::function<void()> closer);
  void remove(std::uint64_t id);
  void closeAll();
  bool closed();
  // Waits until no connection is live; false if some still are after limit.
  bool waitIdle(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  std::uint64_t next_ = 1;
  std::size_t live_ = 0;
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
