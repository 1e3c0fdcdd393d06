// Listeners and the HTTP/1.1 session. Time-outs are enforced by a watchdog per connection (a
// deadline for reading, one for writing) that closes the socket when a deadline passes; closing
// the socket ends whatever operation was waiting.
#include "net/server.hpp"

#include "http2.hpp"
#include "session_common.hpp"
#include "tls_context.hpp"
#include "tls_records.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <openssl/ssl.h>

#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <thread>

namespace net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using clock = std::chrono::steady_clock;

std::string formatAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

awaitable<bool> callHandler(const Handler& handler, Request& req, ResponseWriter& w) {
  bool threw = false;
  try {
    co_await handler(req, w);
  } catch (const std::exception& e) {
    std::cerr << "http: handler failed: " << e.what() << "\n";
    threw = true;
  }
  co_return !threw;
}

std::uint64_t ConnectionSet::add(std::function<void()> closer) {
  {
    std::lock_guard lock(mu_);
    ++live_;
    if (!closed_) {
      closers_.emplace(next_, std::move(closer));
      return next_++;
    }
  }
  closer();
  return 0;
}

void ConnectionSet::remove(std::uint64_t id) {
  std::lock_guard lock(mu_);
  closers_.erase(id);
  if (--live_ == 0) idle_.notify_all();
}

void ConnectionSet::closeAll() {
  std::map<std::uint64_t, std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closers.swap(closers_);
  }
  for (auto& [id, close] : closers) close();
}

bool ConnectionSet::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

bool ConnectionSet::waitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return live_ == 0; });
}

Watchdog::Watchdog(asio::any_io_executor ex, std::function<void()> onExpire)
    : timer_(ex), onExpire_(std::move(onExpire)) {}

void Watchdog::set(time_point& deadline, time_point when) {
  deadline = when;
  if (when < waiting_) wait(when);
}

void Watchdog::wait(time_point until) {
  waiting_ = until;
  timer_.expires_at(until);  // a wait still pending ends as aborted: this one replaces it
  timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](boost::system::error_code ec) {
    if (alive.expired() || ec) return;
    waiting_ = time_point::max();
    if (fired_) return;
    const auto due = std::min(read_, write_);
    if (due <= clock::now()) {
      fired_ = true;
      onExpire_();
    } else if (due != time_point::max()) {
      wait(due);
    }
  });
}

void Watchdog::stop() {
  alive_.reset();
  timer_.cancel();
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
  }
  return "Status";
}

bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  // Formatted once a second per thread: every answer carries it.
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  if (now == cachedAt) return cached;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cached = buf;
  cachedAt = now;
  return cached;
}

namespace {

template <class Stream>
auto& lowest(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) return s;
  else return s.lowest_layer();
}

// The TCP socket under a stream, for reads that bypass TLS.
template <class Stream>
tcp::socket& rawSocket(Stream& s) {
  if constexpr (std::is_same_v<Stream, tcp::socket>) return s;
  else return s.next_layer();
}

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One HTTP/1.1 connection.
template <class Stream>
class Http1Session : public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(Stream stream, const ServerOptions& opts, Handler handler, std::string remote)
      : stream_(std::move(stream)),
        opts_(opts),
        handler_(std::move(handler)),
        remote_(std::move(remote)),
        watchdog_(stream_.get_executor(), [this] { abort(); }) {}

  ~Http1Session() { watchdog_.stop(); }

  awaitable<void> run() {
    bool first = true;
    for (;;) {
      if (buffer_.size() == 0) {
        watchdog_.armRead(clock::now() + (first ? opts_.headerTimeout : opts_.idleTimeout));
        auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), tuple);
        if (ec) break;
        buffer_.commit(n);
      }
      first = false;
      if (!co_await serveOne()) break;
    }
    abort();
  }

  Watchdog& watchdog() { return watchdog_; }

  void abort() {
    boost::system::error_code ignored;
    lowest(stream_).close(ignored);
  }

 private:
  class Body;
  class Writer;

  // Serves one request; false when the connection must close.
  awaitable<bool> serveOne() {
    auto started = clock::now();
    watchdog_.armRead(started + opts_.headerTimeout);
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(opts_.headerLimit, UINT32_MAX)));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto ec = co_await readHeader(parser);
    if (ec) {
      if (ec == http::error::header_limit) co_await plainError(431, "431 Request Header Fields Too Large");
      else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
               ec != asio::error::operation_aborted &&
               ec.category() == boost::beast::http::make_error_code(http::error::bad_target).category())
        co_await plainError(400, "400 Bad Request");
      co_return false;
    }
    auto headersDone = clock::now();
    watchdog_.disarmRead();
    if (opts_.writeTimeout.count() > 0) watchdog_.armWrite(headersDone + opts_.writeTimeout);

    Request req;
    auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.httpVersion = msg.version() == 10 ? 10 : 11;
    if (!splitTarget(req)) {
      co_await plainError(400, "400 Bad Request");
      co_return false;
    }
    for (auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
    if (auto len = parser.content_length()) req.contentLength = *len;
    req.chunked = parser.chunked();
    req.remoteAddress = remote_;
    req.marks = opts_.marks;
    req.bodyLimit = opts_.bodyLimit;
    Cancellation cancel;
    // A watcher read still pending when this request ends (its connection closing early) must
    // not reach the cancellation, which ends with this frame.
    struct ForgetCancel {
      Http1Session& session;
      Cancellation* cancel;
      ~ForgetCancel() {
        if (session.cancelPtr_ == cancel) session.cancelPtr_ = nullptr;
      }
    } forgetCancel{*this, &cancel};
    req.cancellation = &cancel;
    bool wantsClose = !msg.keep_alive();
    bool expectContinue = iequals(req.headers.get("Expect"), "100-continue");

    Body body(*this, parser, req, started, expectContinue, cancel);
    req.body = &body;
    Writer writer(*this, req, headersDone, wantsClose);
    if (body.finished()) startWatchingPeer(cancel);

    bool ok = co_await callHandler(handler_, req, writer);
    if (!ok) {
      if (!writer.headWritten()) co_await writer.send(500, "");
      writer.markBroken();
    }
    co_await writer.finish();
    watchdog_.disarmWrite();

    // A body the handler left unread: a small rest is read and dropped so that the connection
    // goes on; otherwise the connection ends, but only after the peer had time to read the
    // answer (closing on unread data resets the connection and can destroy the answer).
    if (!writer.broken() && !body.finished()) {
      bool dropped = false;
      if (!body.failed()) {  // a body over its limit is not read any further
        watchdog_.armRead(clock::now() + opts_.headerTimeout);
        dropped = co_await body.discard(256 * 1024);
        watchdog_.disarmRead();
      }
      if (!dropped) {
        co_await lingeringClose();
        co_return false;
      }
    }

    bool keep = !writer.broken() && !wantsClose && body.finished() && !body.failed();
    // The watcher read the first bytes of the next request, or saw the peer leave.
    if (watching_) {
      if (keep) watchdog_.armRead(clock::now() + opts_.idleTimeout);
      else abort();
      co_await waitWatcher();
      if (!watchOk_) keep = false;
    }
    co_return keep;
  }

  // Reads the request line and headers. A header that is already buffered whole (the watcher
  // read it, or the peer pipelines) is parsed in place, without a pass of the event loop. The
  // parser is fed here rather than through Beast's composed read: what the parser throws must
  // reach this connection, not the thread running the read's completion.
  awaitable<boost::system::error_code> readHeader(http::request_parser<http::buffer_body>& parser) {
    headerBytes_ = 0;
    for (;;) {
      boost::system::error_code ec;
      if (buffer_.size() > 0) {
        auto used = feed(parser, ec);
        headerBytes_ += used;
        if (!ec) {
          if (parser.is_header_done()) co_return ec;
          if (used > 0) continue;
        } else if (ec != http::error::need_more) {
          co_return ec;
        }
      }
      auto [rec, n] =
          co_await stream_.async_read_some(buffer_.prepare(boost::beast::read_size(buffer_, 65536)), tuple);
      if (rec) {
        if (rec != asio::error::eof) co_return rec;
        if (!parser.got_some()) co_return http::error::end_of_stream;
        parser.put_eof(ec);
        co_return ec ? ec : http::error::partial_message;
      }
      buffer_.commit(n);
    }
  }

  // Gives the parser what is buffered and drops what it took. Beast keeps a field's name and
  // value behind 16-bit offsets: a field of 64 KiB or more, in the header or in a chunked body's
  // trailer, makes it throw std::length_error. That is the peer's fault and becomes an error here
  // (431 for a field too large, 400 for anything else); the parser is not used again after it.
  std::size_t feed(http::request_parser<http::buffer_body>& parser, boost::system::error_code& ec) {
    std::size_t used = 0;
    try {
      used = parser.put(buffer_.data(), ec);
    } catch (const std::length_error&) {
      ec = http::error::header_limit;
    } catch (const std::exception&) {
      ec = http::error::bad_value;
    }
    buffer_.consume(used);
    return used;
  }

  // A large TLS body is read from the socket in large pieces and its records are opened here,
  // rather than through the TLS stream, which reads and copies 16 KiB at a time. Reads never go
  // past the body's last record (the ciphertext still due is at least the plaintext still due,
  // less a partial record OpenSSL holds), so the stream takes over again with nothing of the
  // connection's held here. Returns 0 when the stream should read the rest; nothing on failure.
  awaitable<std::optional<std::size_t>> readRecords(char* out, std::size_t want, std::uint64_t due) {
    constexpr std::size_t partialRecord = 17 * 1024;  // more than a TLS record's largest size
    constexpr std::size_t smallest = 32 * 1024;
    SSL* ssl = stream_.native_handle();
    if (cipherHeld() == 0) {
      if (due < smallest + partialRecord) co_return std::size_t{0};
      // Ciphertext the stream read but did not open yet comes first.
      std::string left;
      takeTransportInput(ssl, left);
      if (!left.empty()) {
        cipher_.resize(std::max(cipher_.size(), left.size()));
        std::memcpy(cipher_.data(), left.data(), left.size());
        cipherEnd_ = left.size();
        cipherUsed_ = 0;
      }
    }
    std::size_t got = 0;
    for (;;) {
      if (cipherHeld() > 0) {
        cipherSource src{cipher_.data(), cipherEnd_, cipherUsed_};
        auto r = openRecords(ssl, src, out + got, want - got);
        cipherUsed_ = src.used;
        got += r.plain;
        if (r.failed) co_return std::nullopt;
      }
      if (got == want) co_return got;
      // OpenSSL took all that was held and waits for the rest of a record.
      cipherUsed_ = cipherEnd_ = 0;
      const std::uint64_t stillDue = due - got;
      if (stillDue < smallest + partialRecord) co_return got;
      const auto room =
          static_cast<std::size_t>(std::min<std::uint64_t>(stillDue - partialRecord, cipherRoom));
      if (cipher_.size() < cipherRoom) cipher_.resize(cipherRoom);
      auto [ec, n] = co_await rawSocket(stream_).async_read_some(asio::buffer(cipher_.data(), room), tuple);
      if (ec) co_return std::nullopt;
      cipherEnd_ = n;
    }
  }
  std::size_t cipherHeld() const { return cipherEnd_ - cipherUsed_; }

  awaitable<void> lingeringClose() {
    boost::system::error_code ignored;
    lowest(stream_).shutdown(tcp::socket::shutdown_send, ignored);
    watchdog_.armRead(clock::now() + std::chrono::seconds(2));
    std::vector<char> scratch(64 * 1024);
    for (std::size_t total = 0; total < (16u << 20);) {
      auto [ec, n] = co_await rawSocket(stream_).async_read_some(asio::buffer(scratch), tuple);
      if (ec) break;
      total += n;
    }
    watchdog_.disarmRead();
    abort();
  }

  bool splitTarget(Request& req) {
    std::string_view t = req.target;
    if (t.empty() || (t.front() != '/' && t != "*")) {
      // Absolute form: keep only the path.
      auto scheme = t.find("://");
      if (scheme == std::string_view::npos) return false;
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    auto q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    auto decoded = percentDecodePath(req.rawPath);
    if (!decoded) return false;
    req.path = *decoded;
    return true;
  }

  awaitable<void> plainError(int status, std::string_view text) {
    watchdog_.armWrite(clock::now() + std::chrono::seconds(5));
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
    co_await asio::async_write(stream_, asio::buffer(out), tuple);
    watchdog_.disarmWrite();
  }

  // Once the request is read completely, a read is kept pending so that a peer that goes away
  // cancels the handler (long polls rely on it). Bytes it reads belong to the next request.
  void startWatchingPeer(Cancellation& cancel) {
    if (watching_) return;
    // The next request is already buffered (pipelining): the peer is there, and a read would
    // wait for bytes that may never come.
    if (buffer_.size() > 0) return;
    watching_ = true;
    watchDone_ = false;
    cancelPtr_ = &cancel;
    auto self = this->shared_from_this();
    stream_.async_read_some(buffer_.prepare(4096), [self](boost::system::error_code ec, std::size_t n) {
      self->watchDone_ = true;
      self->watchOk_ = !ec;
      if (!ec) self->buffer_.commit(n);
      else if (self->cancelPtr_) self->cancelPtr_->cancel();
      // The request loop waiting for this read goes on from here, on this thread.
      if (self->watchWaiter_) {
        auto waiter = std::move(self->watchWaiter_);
        self->watchWaiter_.reset();
        std::move (*waiter)();
      }
    });
  }

  awaitable<void> waitWatcher() {
    if (!watchDone_) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { watchWaiter_.emplace(std::move(handler)); }, asio::use_awaitable);
    }
    watching_ = false;
    cancelPtr_ = nullptr;
  }

  Stream stream_;
  const ServerOptions& opts_;
  Handler handler_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::size_t headerBytes_ = 0;  // the current request's header, as the parser took it
  Watchdog watchdog_;
  bool watching_ = false;
  bool watchDone_ = false;
  bool watchOk_ = false;
  Cancellation* cancelPtr_ = nullptr;
  std::optional<asio::any_completion_handler<void()>> watchWaiter_;
  std::string sealed_;  // TLS records of a large body on their way out, kept for the next batch
  // Ciphertext of a large body read from the socket; [cipherUsed_, cipherEnd_) is not opened yet.
  static constexpr std::size_t cipherRoom = 256 * 1024;
  std::vector<char> cipher_;
  std::size_t cipherUsed_ = 0;
  std::size_t cipherEnd_ = 0;
};

template <class Stream>
class Http1Session<Stream>::Body : public BodyReader {
 public:
  Body(Http1Session& s, http::request_parser<http::buffer_body>& p, Request& req, clock::time_point started,
       bool expectContinue, Cancellation& cancel)
      : s_(s),
        p_(p),
        req_(req),
        started_(started),
        expectContinue_(expectContinue),
        cancel_(cancel),
        direct_(!req.chunked && req.contentLength.has_value() && !p.is_done()),
        remaining_(direct_ ? *req.contentLength : 0) {}

  bool finished() const override { return direct_ ? remaining_ == 0 : p_.is_done(); }
  bool failed() const { return failed_; }

  // Reads and drops the rest of the body when it is at most max bytes; false otherwise (also
  // when the peer still waits for "100 Continue" and so sends nothing).
  awaitable<bool> discard(std::uint64_t max) {
    if (expectContinue_ || (direct_ && remaining_ > max)) co_return false;
    std::vector<char> scratch(64 * 1024);
    std::uint64_t dropped = 0;
    while (!finished()) {
      auto n = co_await read(scratch);
      if (!n || *n == 0) co_return false;
      dropped += *n;
      if (dropped > max) co_return false;
    }
    co_return true;
  }

  awaitable<std::expected<std::size_t, std::error_code>> read(std::span<char> buf) override {
    if (failed_) co_return std::unexpected(failure_);
    if (finished()) co_return 0;
    auto limit = req_.bodyLimit;
    if (limit && req_.contentLength && *req_.contentLength > *limit) co_return fail(Errc::bodyTooLarge);
    if (limit && total_ > *limit) co_return fail(Errc::bodyTooLarge);
    if (expectContinue_) {
      expectContinue_ = false;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(s_.stream_, asio::buffer(cont), tuple);
      if (ec) co_return fail(Errc::bodyIncomplete);
    }
    std::size_t want = buf.size();
    if (limit) want = std::min<std::uint64_t>(want, *limit - total_ + 1);
    if (want == 0) co_return 0;
    // The whole-request budget is armed once; each read does not touch the timer again.
    if (!armed_ && s_.opts_.requestTimeout.count() > 0) {
      s_.watchdog_.armRead(started_ + s_.opts_.requestTimeout);
      armed_ = true;
    }
    std::size_t got = 0;
    if (direct_) {
      // A body of declared length goes straight from the stream into the caller's buffer:
      // first what the header read already buffered, then whole reads of what is still due.
      want = std::min<std::uint64_t>(want, remaining_);
      if (s_.buffer_.size() > 0) {
        got = asio::buffer_copy(asio::buffer(buf.data(), want), s_.buffer_.data());
        s_.buffer_.consume(got);
      }
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        if (got == 0) {
          auto opened = co_await s_.readRecords(buf.data(), want, remaining_);
          if (!opened) {
            s_.watchdog_.disarmRead();
            co_return fail(Errc::bodyIncomplete);
          }
          got = *opened;
        }
      }
      if (got == 0) {
        auto [ec, n] = co_await asio::async_read(s_.stream_, asio::buffer(buf.data(), want), tuple);
        got = n;
        if (ec) {
          s_.watchdog_.disarmRead();
          co_return fail(Errc::bodyIncomplete);
        }
      }
      remaining_ -= got;
      if constexpr (!std::is_same_v<Stream, tcp::socket>) {
        // An idle connection keeps no ciphertext buffer.
        if (remaining_ == 0 && s_.cipherHeld() == 0) s_.cipher_ = {};
      }
    } else {
      // Chunked: the parser takes the chunks' data as it comes; what waits in the buffer unparsed
      // is framing (a chunk's size line, the trailer). The trailer is parsed only once it is
      // whole, so it counts against the header limit together with the header: a peer that
      // sends more is cut off rather than buffered.
      const std::size_t framingRoom =
          s_.opts_.headerLimit > s_.headerBytes_ ? s_.opts_.headerLimit - s_.headerBytes_ : 0;
      while (got == 0 && !p_.is_done()) {
        p_.get().body().data = buf.data();
        p_.get().body().size = want;
        boost::system::error_code ec = http::error::need_more;
        std::size_t used = 0;
        if (s_.buffer_.size() > 0) used = s_.feed(p_, ec);
        got = want - p_.get().body().size;
        // The step that ends the body took the last chunk's line and the trailer, perhaps all
        // buffered at once.
        if (!ec && p_.is_done() && used > framingRoom) ec = http::error::header_limit;
        if (ec == http::error::need_buffer) ec = {};
        if (ec == http::error::need_more) {
          if (used > 0 || got > 0) continue;
          if (s_.buffer_.size() >= framingRoom) {
            s_.watchdog_.disarmRead();
            co_return fail(Errc::bodyIncomplete);
          }
          auto [rec, n] = co_await s_.stream_.async_read_some(
              s_.buffer_.prepare(boost::beast::read_size(s_.buffer_, 65536)), tuple);
          if (rec) {
            s_.watchdog_.disarmRead();
            co_return fail(Errc::bodyIncomplete);
          }
          s_.buffer_.commit(n);
          continue;
        }
        if (ec) {
          s_.watchdog_.disarmRead();
          co_return fail(Errc::bodyIncomplete);
        }
      }
    }
    total_ += got;
    if (limit && total_ > *limit) co_return fail(Errc::bodyTooLarge);
    if (finished()) {
      s_.watchdog_.disarmRead();
      s_.startWatchingPeer(cancel_);
    }
    co_return got;
  }

 private:
  std::unexpected<std::error_code> fail(Errc e) {
    failed_ = true;
    failure_ = make_error_code(e);
    return std::unexpected(failure_);
  }
  Http1Session& s_;
  http::request_parser<http::buffer_body>& p_;
  Request& req_;
  clock::time_point started_;
  bool expectContinue_;
  Cancellation& cancel_;
  bool direct_;
  std::uint64_t remaining_;
  bool armed_ = false;
  std::uint64_t total_ = 0;
  bool failed_ = false;
  std::error_code failure_;
};

template <class Stream>
class Http1Session<Stream>::Writer : public ResponseWriter {
 public:
  Writer(Http1Session& s, Request& req, clock::time_point headersDone, bool close)
      : s_(s), head_(req.method == "HEAD"), headersDone_(headersDone), close_(close) {}

  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }

  awaitable<std::error_code> writeHead(int status) override {
    if (status_ != 0) co_return std::error_code{};
    co_return co_await put(head(status));
  }

  // Head and body leave in one write: a small answer costs one system call, not two.
  awaitable<std::error_code> send(int status, std::string_view body) override {
    if (status_ != 0) co_return co_await ResponseWriter::send(status, body);
    headers_.set("Content-Length", std::to_string(body.size()));
    std::string out = head(status);
    if (body.empty() || head_ || !bodyAllowed_) co_return co_await put(out);
    written_ = body.size();
    if (body.size() <= 64 * 1024) {
      out.append(body);
      co_return co_await put(out);
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(out), asio::buffer(body)};
    co_return co_await put(bufs);
  }

 private:
  std::string head(int status) {
    status_ = status;
    std::string out;
    out.reserve(256);
    out.append("HTTP/1.1 ")
        .append(std::to_string(status))
        .append(" ")
        .append(reasonPhrase(status))
        .append("\r\n");
    if (!headers_.has("Date")) headers_.set("Date", httpDate());
    bodyAllowed_ = statusHasBody(status);
    if (auto len = headers_.find("Content-Length")) {
      declared_ = std::strtoull(std::string(*len).c_str(), nullptr, 10);
      if (!bodyAllowed_ && status != 304) headers_.erase("Content-Length");
    } else if (bodyAllowed_ && !head_) {
      chunked_ = true;
      headers_.set("Transfer-Encoding", "chunked");
    }
    if (close_) headers_.set("Connection", "close");
    for (auto& [k, v] : headers_.fields()) {
      // Header injection guard: a value with CR or LF would split the answer.
      if (v.find_first_of("\r\n") != std::string::npos) continue;
      out.append(k).append(": ").append(v).append("\r\n");
    }
    out += "\r\n";
    return out;
  }

 public:
  awaitable<std::error_code> write(std::string_view data) override {
    if (status_ == 0) {
      if (auto ec = co_await writeHead(200)) co_return ec;
    }
    if (broken_) co_return make_error_code(Errc::connectionClosed);
    if (data.empty() || head_ || !bodyAllowed_) co_return std::error_code{};
    written_ += data.size();
    if (declared_ && written_ > *declared_) {
      broken_ = true;
      co_return make_error_code(Errc::connectionClosed);
    }
    if (chunked_) {
      char size[32];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> bufs{asio::buffer(size, n), asio::buffer(data),
                                             asio::buffer("\r\n", 2)};
      co_return co_await put(bufs);
    }
    co_return co_await putBody(data);
  }

  awaitable<void> finish() {
    if (status_ == 0) {
      headers_.set("Content-Length", "0");
      co_await writeHead(200);
    }
    if (broken_) co_return;
    if (chunked_) co_await put(asio::buffer("0\r\n\r\n", 5));
    else if (declared_ && !head_ && bodyAllowed_ && written_ != *declared_) broken_ = true;
  }

 private:
  template <class Buffers>
  awaitable<std::error_code> put(const Buffers& b) {
    if (broken_) co_return make_error_code(Errc::connectionClosed);
    if (s_.opts_.writeTimeout.count() > 0) s_.watchdog_.armWrite(headersDone_ + s_.opts_.writeTimeout);
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      // A plain socket takes a small answer at once: written here, it costs no pass of the
      // event loop for its completion. What the socket does not take goes the usual way.
      boost::system::error_code wec;
      std::size_t done = s_.stream_.write_some(b, wec);
      if (wec && wec != asio::error::would_block && wec != asio::error::try_again) {
        broken_ = true;
        co_return make_error_code(Errc::connectionClosed);
      }
      if (done == boost::asio::buffer_size(b)) co_return std::error_code{};
      boost::beast::buffers_suffix<Buffers> rest(b);
      rest.consume(done);
      auto [ec, n] = co_await asio::async_write(s_.stream_, rest, tuple);
      if (ec) {
        broken_ = true;
        co_return make_error_code(Errc::connectionClosed);
      }
      co_return std::error_code{};
    }
    auto [ec, n] = co_await asio::async_write(s_.stream_, b, tuple);
    if (ec) {
      broken_ = true;
      co_return make_error_code(Errc::connectionClosed);
    }
    co_return std::error_code{};
  }
  awaitable<std::error_code> put(const std::string& s) { co_return co_await put(asio::buffer(s)); }

  // Asio's TLS stream writes each 16 KiB record with a system call of its own. A large body is
  // encrypted here instead, a batch of records at a time, and each batch leaves in one write.
  // Nothing else writes meanwhile: the session's only other pending operation is a read, which
  // writes to the socket only on an alert or a key update the peer asks for, and then the records
  // interleave, the peer's integrity check fails and the connection ends, never delivering
  // altered bytes.
  awaitable<std::error_code> putBody(std::string_view data) {
    constexpr std::size_t batch = 256 * 1024;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      co_return co_await put(asio::buffer(data));
    } else {
      if (data.size() < 64 * 1024) co_return co_await put(asio::buffer(data));
      if (broken_) co_return make_error_code(Errc::connectionClosed);
      if (s_.opts_.writeTimeout.count() > 0) s_.watchdog_.armWrite(headersDone_ + s_.opts_.writeTimeout);
      std::string& sealed = s_.sealed_;
      while (!data.empty()) {
        const auto part = data.substr(0, batch);
        sealed.clear();
        if (!sealRecords(s_.stream_.native_handle(), part, sealed)) {
          broken_ = true;
          co_return make_error_code(Errc::connectionClosed);
        }
        auto [ec, n] = co_await asio::async_write(rawSocket(s_.stream_), asio::buffer(sealed), tuple);
        if (ec) {
          broken_ = true;
          co_return make_error_code(Errc::connectionClosed);
        }
        data.remove_prefix(part.size());
      }
      co_return std::error_code{};
    }
  }

  Http1Session& s_;
  bool head_;
  clock::time_point headersDone_;
  bool close_;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool broken_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

template <class Session>
void hookAbort(const AbortHook& hook, const std::shared_ptr<Session>& s) {
  *hook = [weak = std::weak_ptr<Session>(s)] {
    if (auto p = weak.lock()) p->abort();
  };
}

// A connection's place in its listener's set, from the accept until the last holder lets go: the
// connection's task, and an HTTP/2 session that outlives it while its streams run.
struct ConnectionEntry {
  ConnectionEntry(std::shared_ptr<ConnectionSet> s, asio::any_io_executor ex)
      : set(std::move(s)),
        hook(std::make_shared<std::function<void()>>()),
        // Closing the listener ends this connection through the hook, on the connection's own thread.
        closer([ex, weak = std::weak_ptr<std::function<void()>>(hook)] {
          asio::post(ex, [weak] {
            if (auto h = weak.lock(); h && *h) (*h)();
          });
        }),
        id(set->add(closer)) {}
  ~ConnectionEntry() { set->remove(id); }
  std::shared_ptr<ConnectionSet> set;
  AbortHook hook;
  std::function<void()> closer;  // may run on any thread
  std::uint64_t id;
};

// The connections of one listener that have not finished their handshake. Each costs little
// while it waits for its first bytes, but a flood of them must not grow the engine without
// bound: past the limit one of them is closed. The one that has waited longest without sending
// anything goes first, so that a real client, which sends its first bytes at once, gets through
// in the middle of a flood of silent connections. Once such a burst is over, the memory its
// connections used goes back to the system.
class PendingConnections {
 public:
  explicit PendingConnections(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

  std::uint64_t enter(std::function<void()> closer, bool sending) {
    std::function<void()> evicted;
    std::uint64_t id;
    {
      std::lock_guard lock(mu_);
      if (silent_.size() + sending_.size() >= limit_) {
        auto& from = silent_.empty() ? sending_ : silent_;
        evicted = std::move(from.begin()->second);
        from.erase(from.begin());
      }
      id = next_++;
      (sending ? sending_ : silent_).emplace(id, std::move(closer));
      peak_ = std::max(peak_, silent_.size() + sending_.size());
    }
    if (evicted) evicted();
    return id;
  }

  // The connection's first bytes have arrived.
  void sending(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto node = silent_.extract(id)) sending_.insert(std::move(node));
  }

  void leave(std::uint64_t id, const asio::any_io_executor& ex) {
    {
      std::lock_guard lock(mu_);
      silent_.erase(id);
      sending_.erase(id);
      if (!silent_.empty() || !sending_.empty() || peak_ < kBurst) return;
      peak_ = 0;
    }
    giveMemoryBack(ex);
  }

 private:
  static constexpr std::size_t kBurst = 64;

  // A moment later, when the connections that ended with the burst have freed what they held.
  static void giveMemoryBack(const asio::any_io_executor& ex) {
#ifdef __GLIBC__
    auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::seconds(1));
    timer->async_wait([timer](boost::system::error_code) { malloc_trim(0); });
#else
    (void)ex;
#endif
  }

  std::mutex mu_;
  const std::size_t limit_;
  // Oldest first.
  std::map<std::uint64_t, std::function<void()>> silent_, sending_;
  std::uint64_t next_ = 1;
  std::size_t peak_ = 0;
};

// A connection's place among the pending ones, from its accept until its handshake is over.
class PendingSlot {
 public:
  PendingSlot(std::shared_ptr<PendingConnections> set, std::function<void()> closer, bool sending,
              asio::any_io_executor ex)
      : set_(std::move(set)), ex_(std::move(ex)), id_(set_->enter(std::move(closer), sending)) {}
  ~PendingSlot() { leave(); }
  PendingSlot(const PendingSlot&) = delete;
  PendingSlot& operator=(const PendingSlot&) = delete;
  void sending() {
    if (set_) set_->sending(id_);
  }
  void leave() {
    if (set_) set_->leave(id_, ex_);
    set_.reset();
  }

 private:
  std::shared_ptr<PendingConnections> set_;
  asio::any_io_executor ex_;
  std::uint64_t id_;
};

// Whether the peer has sent something (true), closed the connection unused (false), or neither
// (nothing).
std::optional<bool> peekSent(tcp::socket& socket) {
  char first;
  auto n = ::recv(socket.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return true;
  if (n == 0) return false;
  return std::nullopt;
}

awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<const ServerOptions> opts,
                                Handler handler, std::shared_ptr<ConnectionEntry> entry,
                                std::shared_ptr<PendingConnections> pending) {
  boost::system::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  std::string remote = ec ? std::string() : formatAddress(peer);
  socket.set_option(tcp::no_delay(true), ec);
  // A close that came between the accept and now ran its closer before there was a hook to call.
  // Past this check a close finds the hook set: it is called only once this task waits.
  if (entry->set->closed()) co_return;
  auto& hook = entry->hook;
  auto ex = socket.get_executor();
  tcp::socket* raw = &socket;  // moves into the TLS stream
  auto closeRaw = [&raw] {
    boost::system::error_code ignored;
    raw->close(ignored);
  };
  *hook = closeRaw;
  auto sent = peekSent(socket);
  if (sent == false) co_return;
  PendingSlot slot(pending, entry->closer, sent.has_value(), ex);
  Watchdog guard(ex, closeRaw);
  guard.armRead(clock::now() + opts->headerTimeout);
  // Until its first bytes arrive a connection holds its socket and nothing else: no buffers, no
  // TLS state (a TLS stream alone costs tens of KiB).
  while (!sent) {
    auto [wec] = co_await socket.async_wait(tcp::socket::wait_read, tuple);
    if (wec) co_return;
    sent = peekSent(socket);
  }
  if (!*sent) co_return;
  slot.sending();
  if (!opts->tls) {
    guard.stop();
    slot.leave();
    // Writes on plain connections are tried at once and must never block the thread.
    socket.non_blocking(true, ec);
    auto s = std::make_shared<Http1Session<tcp::socket>>(std::move(socket), *opts, handler, remote);
    hookAbort(hook, s);
    co_await s->run();
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), opts->tls->ssl);
  raw = &stream.next_layer();
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  guard.stop();
  slot.leave();
  if (hec) co_return;
  const unsigned char* proto = nullptr;
  unsigned int protoLen = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &proto, &protoLen);
  *hook = nullptr;  // the stream moves into its session
  if (protoLen == 2 && proto[0] == 'h' && proto[1] == '2') {
    co_await serveHttp2(std::move(stream), opts, handler, remote, hook, entry);
    co_return;
  }
  auto s = std::make_shared<Http1Session<asio::ssl::stream<tcp::socket>>>(std::move(stream), *opts, handler,
                                                                          remote);
  hookAbort(hook, s);
  co_await s->run();
}

// Connections are spread over a fixed set of I/O contexts with one thread each. A connection
// stays on its context's thread for its whole life, so its reads, writes and handler steps never
// hop between threads (each hop costs a wake-up; a TLS body arrives in thousands of records).
asio::io_context& connectionContext() {
  struct pool {
    std::vector<asio::io_context*> contexts;
    std::atomic<std::size_t> next{0};
    pool() {
      unsigned n = std::max(2u, std::thread::hardware_concurrency());
      for (unsigned i = 0; i < n; ++i) {
        // Never destroyed: the threads run until the process ends.
        auto* io = new asio::io_context(1);
        contexts.push_back(io);
        std::thread([io] {
          auto work = asio::make_work_guard(*io);
          io->run();
        }).detach();
      }
    }
  };
  static pool* p = new pool;
  return *p->contexts[p->next.fetch_add(1) % p->contexts.size()];
}

// A listener's state is shared by its owner, its accept loop and a pending close, so whichever
// lets go last frees it, on any thread. The acceptor's executor is a strand and the accept loop
// runs on it: a close never touches the acceptor while an accept is starting or finishing.
class TcpListener : public Listener {
  struct State {
    explicit State(tcp::acceptor a) : acceptor(std::move(a)) {}
    tcp::acceptor acceptor;
    std::atomic<bool> closed{false};
    std::shared_ptr<ConnectionSet> connections = std::make_shared<ConnectionSet>();
  };

 public:
  explicit TcpListener(tcp::acceptor acceptor) : st_(std::make_shared<State>(std::move(acceptor))) {
    boost::system::error_code ec;
    port_ = st_->acceptor.local_endpoint(ec).port();
  }
  ~TcpListener() override { close(); }
  std::uint16_t port() const override { return port_; }
  // Stops accepting and ends every connection that this listener accepted.
  void close() override {
    if (st_->closed.exchange(true)) return;
    asio::post(st_->acceptor.get_executor(), [st = st_] {
      boost::system::error_code ignored;
      st->acceptor.close(ignored);
    });
    st_->connections->closeAll();
  }
  bool waitClosed(std::chrono::milliseconds limit) override { return st_->connections->waitIdle(limit); }
  awaitable<std::string> serve(Handler handler, ServerOptions options) override {
    auto opts = std::make_shared<const ServerOptions>(std::move(options));
    auto st = st_;
    co_return co_await asio::co_spawn(st->acceptor.get_executor(), accept(st, std::move(handler), opts),
                                      asio::use_awaitable);
  }

 private:
  static awaitable<std::string> accept(std::shared_ptr<State> st, Handler handler,
                                       std::shared_ptr<const ServerOptions> opts) {
    auto pending = std::make_shared<PendingConnections>(opts->handshakeLimit);
    for (;;) {
      if (st->closed) co_return std::string();
      auto [ec, socket] = co_await st->acceptor.async_accept(connectionContext(), tuple);
      if (st->closed) co_return std::string();
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return std::string();
        // Running out of descriptors is passing; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
          asio::steady_timer pause(st->acceptor.get_executor(), std::chrono::milliseconds(50));
          co_await pause.async_wait(tuple);
          continue;
        }
        co_return "accept: " + ec.message();
      }
      // Registered here, before its task starts, so that a close right now still waits for it.
      auto ex = socket.get_executor();
      auto entry = std::make_shared<ConnectionEntry>(st->connections, ex);
      asio::co_spawn(ex, serveConnection(std::move(socket), opts, handler, std::move(entry), pending),
                     asio::detached);
    }
  }

  std::shared_ptr<State> st_;
  std::uint16_t port_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Listener>, std::string> Listener::open(asio::io_context& io,
                                                                     const std::string& host,
                                                                     std::uint16_t port) {
  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (host.empty()) {
    candidates.emplace_back(tcp::v6(), port);
    candidates.emplace_back(tcp::v4(), port);
  } else {
    auto addr = asio::ip::make_address(host, ec);
    if (ec) {
      tcp::resolver resolver(io);
      auto results = resolver.resolve(host, std::to_string(port), ec);
      if (ec || results.empty()) return std::unexpected("listen tcp " + host + ": lookup failed");
      candidates.push_back(results.begin()->endpoint());
    } else {
      candidates.emplace_back(addr, port);
    }
  }
  std::string lastError;
  for (auto& ep : candidates) {
    tcp::acceptor acceptor(asio::make_strand(io));
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      lastError = ec.message();
      continue;
    }
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (host.empty() && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      lastError = "listen tcp " + formatAddress(ep) + ": bind: " + ec.message();
      if (ec == asio::error::address_in_use) break;
      continue;
    }
    return std::make_unique<TcpListener>(std::move(acceptor));
  }
  return std::unexpected(lastError);
}

std::expected<std::unique_ptr<Listener>, std::string> Listener::openAddress(asio::io_context& io,
                                                                            const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected("listen tcp " + address + ": missing port in address");
  std::string host = address.substr(0, colon);
  std::string portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  unsigned long port = std::strtoul(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || port > 65535)
    return std::unexpected("listen tcp " + address + ": invalid port");
  return open(io, host, static_cast<std::uint16_t>(port));
}

std::optional<std::string> percentDecodePath(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int h = hex(s[i + 1]), l = hex(s[i + 2]);
    if (h < 0 || l < 0) return std::nullopt;
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return out;
}

}  // namespace net
