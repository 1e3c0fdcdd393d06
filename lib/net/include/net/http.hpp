// The HTTP server library's request/response model. It is the same for HTTP/1.1 and HTTP/2:
// a handler is a coroutine that takes a Request (headers, a lazily read body, a cancellation
// signal) and a ResponseWriter (headers, status, streamed body). Nothing here includes Beast or
// OpenSSL, so handlers compile quickly.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace net {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Case-insensitive header list that keeps order and repeated fields.
class Headers {
 public:
  // First value of the field, or empty.
  std::string_view get(std::string_view name) const;
  std::optional<std::string_view> find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }
  std::vector<std::string_view> all(std::string_view name) const;
  // Replaces every field of that name with one field.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void erase(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool iequals(std::string_view a, std::string_view b);

// Errors of the body reader and writer.
enum class Errc {
  bodyTooLarge = 1,  // the body passed its limit
  bodyIncomplete,    // the peer went away or timed out before the declared length arrived
  connectionClosed,  // writing failed: the peer is gone or the write budget ran out
};
const std::error_category& category();
std::error_code make_error_code(Errc e);

// Fires once when the peer goes away (connection closed, stream reset) or the server stops
// serving the request. Handlers that wait long (long polls) register a callback to end the wait.
class Cancellation {
 public:
  bool cancelled() const;
  // Runs fn on cancellation (at once if already cancelled). The callback runs on an arbitrary
  // thread; keep it short (cancel a timer, close a channel). The returned handle unregisters on
  // destruction.
  class Registration;
  [[nodiscard]] std::unique_ptr<Registration> onCancel(std::function<void()> fn);
  void cancel();  // used by the server

  Cancellation();
  ~Cancellation();
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;

 public:
  class Registration {
   public:
    ~Registration();
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}

   private:
    std::weak_ptr<State> state_;
    std::uint64_t id_;
  };
};

// The request body, read on demand. A read returns the number of bytes read, 0 at the end of the
// body, or an error (the limit passed, the peer went away, the read budget ran out).
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual awaitable<std::expected<std::size_t, std::error_code>> read(std::span<char> buffer) = 0;
  // True once the whole body has been read (or the request has none).
  virtual bool finished() const = 0;
};

struct Request {
  std::string method;   // as sent, e.g. "GET"
  std::string target;   // the raw request target
  std::string path;     // percent-decoded path part of the target
  std::string rawPath;  // the path part of the target as sent
  std::string query;    // raw query text without "?"
  Headers headers;
  // Declared body length; nullopt when unknown (chunked, or HTTP/2 without content-length).
  std::optional<std::uint64_t> contentLength;
  bool chunked = false;       // HTTP/1.1 Transfer-Encoding: chunked
  int httpVersion = 11;       // 10, 11 or 20
  std::string remoteAddress;  // "host:port" ("[v6]:port" for IPv6), IPv4-mapped addresses unmapped
  // Marks the listener attached to every request (the server's base context).
  std::map<std::string, std::string> marks;
  // Route wildcards, filled by the router.
  std::map<std::string, std::string> params;

  BodyReader* body = nullptr;
  Cancellation* cancellation = nullptr;

  std::string_view param(std::string_view name) const;
  bool mark(std::string_view name) const;  // the mark exists and is "1"
  // The value of one query parameter (percent-decoded), or nullopt.
  std::optional<std::string> queryValue(std::string_view name) const;

  // Lowers the body limit for this request (a negative limit counts as 0). Reading past it fails
  // with Errc::bodyTooLarge, and the connection is closed after the answer.
  void limitBody(std::int64_t limit);
  std::optional<std::uint64_t> bodyLimit;  // set by the server and limitBody
};

// Reads the whole body up to limit bytes.
awaitable<std::expected<std::string, std::error_code>> readAll(Request& req, std::size_t limit);

// The answer. Headers may be changed until the head is written; writeHead is implicit on the
// first write. With a Content-Length header the body must match it; without one HTTP/1.1 uses
// chunked framing. For HEAD requests body bytes are counted but not sent.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  Headers& header() { return headers_; }
  bool headWritten() const { return status_ != 0; }
  int status() const { return status_; }

  virtual awaitable<std::error_code> writeHead(int status) = 0;
  virtual awaitable<std::error_code> write(std::string_view data) = 0;
  // Convenience: status, Content-Length and the whole body.
  virtual awaitable<std::error_code> send(int status, std::string_view body);

 protected:
  Headers headers_;
  int status_ = 0;
};

using Handler = std::function<awaitable<void>(Request&, ResponseWriter&)>;

// Runs blocking work (disk, hashing) on the shared blocking pool and resumes the caller on its
// own executor. Network threads never block.
boost::asio::any_io_executor blockingExecutor();
void runOnBlockingPool(std::function<void()> work, std::function<void()> done);

template <class Fn>
auto offload(Fn&& callable) -> awaitable<std::invoke_result_t<std::decay_t<Fn>&>>;

}  // namespace net

template <>
struct std::is_error_code_enum<net::Errc> : std::true_type {};

#include "net/offload_impl.hpp"
