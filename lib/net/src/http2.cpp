// The HTTP/2 session (ALPN "h2"). nghttp2 does the framing, HPACK and flow-control bookkeeping;
// this file drives it from the connection's bytes (the TLS stream, through Http2Transport) and
// maps each stream onto the same Request / ResponseWriter / Handler model as HTTP/1.1.
//
// Everything of one connection runs on the connection's strand: a reader coroutine feeding
// nghttp2_session_mem_recv, a writer coroutine flushing nghttp2_session_mem_send, and one
// coroutine per stream running the handler. Because they share the strand, nghttp2 is only ever
// called from one of them at a time and no locks are needed.
//
// Request bodies are not read ahead: DATA is kept until the handler reads it and only then
// handed back to nghttp2 as consumed, so the peer can never send more than one window ahead
// of the handler (automatic WINDOW_UPDATE is off).
#include "http2.hpp"

#include "session_common.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iostream>
#include <unordered_map>

namespace net {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using clock = std::chrono::steady_clock;
using SslStream = asio::ssl::stream<tcp::socket>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Flow-control windows: an 8 MiB chunk upload should run at link speed, while one connection
// never holds more than the connection window of unread request bodies.
constexpr std::int32_t kStreamWindow = 2 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
constexpr std::uint32_t kMaxConcurrentStreams = 250;
// At most this much of a stream's answer is queued: a handler's write waits for the peer to
// take the rest, so a peer that stops reading holds no more than this per stream.
constexpr std::size_t kWriteHighWater = 256 << 10;
// Output gathered from nghttp2 into one socket write.
constexpr std::size_t kWriteBatch = 256 << 10;
// Frames nghttp2 may hold for sending (answers' HEADERS, resets, acknowledgements) while a socket
// write is stuck. Past this no more frames are read: each could queue another one, and a peer
// that never reads would grow the queue without end.
constexpr std::size_t kQueuedFrames = 1024;

// Wakes the coroutines waiting on it. Waiters re-check their condition after waking, so a
// notify without a waiter is simply lost.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, clock::time_point::max()) {}
  awaitable<void> wait() { co_await timer_.async_wait(tuple); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  Stream(const asio::any_io_executor& ex, std::int32_t id) : id(id), wake(ex), timer(ex) {}

  std::int32_t id;
  clock::time_point begun = clock::now();
  std::optional<clock::time_point> headersAt;  // when the request's header block was complete

  // Request head.
  std::string method, authority, path;
  Headers headers;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;

  // Request body received but not yet read by the handler (bounded by the stream window).
  std::deque<std::string> in;
  std::size_t inOffset = 0;
  std::size_t inBuffered = 0;
  std::size_t unconsumed = 0;  // received bytes not yet handed back to nghttp2
  std::uint64_t received = 0;
  bool bodyEnded = false;    // END_STREAM received
  bool discardBody = false;  // nobody will read the body any more; later DATA is dropped

  // Response body queued by the handler and not yet taken by nghttp2.
  std::deque<std::string> out;
  std::size_t outOffset = 0;
  std::size_t outBuffered = 0;
  bool responseStarted = false;  // the response's HEADERS were submitted
  bool responseHasBody = false;
  bool handlerDone = false;    // no more response data will be queued
  bool responseEnded = false;  // END_STREAM sent
  bool deferred = false;       // nghttp2 waits for resume_data

  bool closed = false;  // reset (by either side), finished, or the connection is gone

  Cancellation cancel;
  Signal wake;               // any change the stream's coroutine may be waiting for
  asio::steady_timer timer;  // the stream's next deadline
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::unique_ptr<Http2Transport> transport, std::shared_ptr<const ServerOptions> opts,
               Handler handler, std::string remote, std::shared_ptr<void> keepAlive)
      : keepAlive_(std::move(keepAlive)),
        transport_(std::move(transport)),
        ex_(transport_->executor()),
        opts_(std::move(opts)),
        handler_(std::move(handler)),
        remote_(std::move(remote)),
        writeWake_(ex_),
        readRoom_(ex_),
        idle_(ex_),
        watchdog_(ex_, [this] { abort(); }) {}

  ~Http2Session() {
    watchdog_.stop();
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> run();
  void abort();

 private:
  class Body;
  class Writer;

  bool start();
  awaitable<void> readLoop();
  awaitable<void> writeLoop();
  awaitable<void> runStream(std::shared_ptr<Stream> st);

  void wakeWriter() { writeWake_.notify(); }
  // The peer takes nothing and nghttp2 holds as much as it may: the peer's window and TCP hold
  // back what it sends until the write moves.
  bool outputFull() const {
    return writing_ && nghttp2_session_get_outbound_queue_size(session_) >= kQueuedFrames;
  }
  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void consume(std::int32_t id, std::size_t n);
  void flushConsumed();
  void dropInput(Stream& st);
  void markClosed(Stream& st);
  void resetStream(Stream& st, std::uint32_t code);
  void resumeData(Stream& st);
  void armIdle(std::chrono::milliseconds after);
  void armStreamTimer(const std::shared_ptr<Stream>& st);
  void onStreamDeadline(const std::shared_ptr<Stream>& st);

  // nghttp2 callbacks.
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                      std::uint8_t flags, void* ud);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* ud);
  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud);
  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud);
  static ssize_t readResponse(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* ud);

  std::shared_ptr<void> keepAlive_;  // released last, after everything below
  std::unique_ptr<Http2Transport> transport_;
  asio::any_io_executor ex_;
  std::shared_ptr<const ServerOptions> opts_;
  Handler handler_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  Signal writeWake_;
  Signal readRoom_;       // a socket write ended: the reader may go on
  bool writing_ = false;  // a socket write is in flight
  asio::steady_timer idle_;
  std::uint64_t idleGeneration_ = 0;
  Watchdog watchdog_;  // bounds each socket write
  bool dead_ = false;
  // nghttp2 must not be re-entered from its own callbacks; consumption found there waits here.
  bool inNghttp2_ = false;
  std::vector<std::pair<std::int32_t, std::size_t>> pendingConsume_;
};

// ---- connection -----------------------------------------------------------------------------

bool Http2Session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cbs);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  auto headerLimit = static_cast<std::uint32_t>(std::min<std::size_t>(opts_->headerLimit, UINT32_MAX));
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, headerLimit},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
}

awaitable<void> Http2Session::run() {
  if (!start()) {
    abort();
    co_return;
  }
  // Like the first request of an HTTP/1.1 connection, the first stream must come quickly.
  armIdle(opts_->headerTimeout);
  asio::co_spawn(ex_, writeLoop(), asio::detached);
  co_await readLoop();
}

awaitable<void> Http2Session::readLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(64 << 10);
  while (!dead_) {
    while (!dead_ && outputFull()) co_await readRoom_.wait();
    if (dead_) break;
    auto [ec, n] = co_await transport_->readSome(asio::buffer(buf));
    if (ec || dead_) break;
    inNghttp2_ = true;
    auto rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    inNghttp2_ = false;
    if (rv < 0) break;
    flushConsumed();
    // Most records carry only DATA; the writer wakes when there is something to send.
    if (nghttp2_session_want_write(session_)) wakeWriter();
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  abort();
}

awaitable<void> Http2Session::writeLoop() {
  auto self = shared_from_this();
  std::string out;
  while (!dead_) {
    out.clear();
    inNghttp2_ = true;
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        inNghttp2_ = false;
        abort();
        co_return;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    inNghttp2_ = false;
    flushConsumed();
    if (!out.empty()) {
      // A peer that stops reading altogether would hold this write forever.
      auto budget = opts_->writeTimeout.count() > 0 ? opts_->writeTimeout : opts_->idleTimeout;
      watchdog_.armWrite(clock::now() + budget);
      writing_ = true;
      auto ec = co_await transport_->write(asio::buffer(out));
      writing_ = false;
      watchdog_.disarmWrite();
      readRoom_.notify();
      if (ec) {
        abort();
        co_return;
      }
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      // GOAWAY sent and nothing left to do.
      abort();
      co_return;
    }
    co_await writeWake_.wait();
  }
}

void Http2Session::abort() {
  if (dead_) return;
  dead_ = true;
  transport_->close();
  ++idleGeneration_;
  idle_.cancel();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) markClosed(*st);
  wakeWriter();
  readRoom_.notify();
}

void Http2Session::consume(std::int32_t id, std::size_t n) {
  if (n == 0 || dead_) return;
  if (inNghttp2_) {
    pendingConsume_.emplace_back(id, n);
    return;
  }
  // For a stream nghttp2 already closed this still counts towards the connection window.
  nghttp2_session_consume(session_, id, n);
  if (nghttp2_session_want_write(session_)) wakeWriter();
}

void Http2Session::flushConsumed() {
  auto pending = std::move(pendingConsume_);
  pendingConsume_.clear();
  for (auto& [id, n] : pending) consume(id, n);
}

void Http2Session::dropInput(Stream& st) {
  st.discardBody = true;
  st.in.clear();
  st.inOffset = 0;
  st.inBuffered = 0;
  consume(st.id, st.unconsumed);
  st.unconsumed = 0;
}

void Http2Session::markClosed(Stream& st) {
  if (st.closed) return;
  st.closed = true;
  if (!st.bodyEnded) dropInput(st);
  st.timer.cancel();
  st.cancel.cancel();
  st.wake.notify();
}

void Http2Session::resetStream(Stream& st, std::uint32_t code) {
  if (st.closed) return;
  if (!dead_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  markClosed(st);
  dropInput(st);
  wakeWriter();
}

void Http2Session::resumeData(Stream& st) {
  if (st.deferred && !st.closed && !dead_) {
    st.deferred = false;
    nghttp2_session_resume_data(session_, st.id);
  }
  wakeWriter();
}

void Http2Session::armIdle(std::chrono::milliseconds after) {
  auto generation = ++idleGeneration_;
  idle_.expires_after(after);
  idle_.async_wait([w = weak_from_this(), generation](boost::system::error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->dead_ || generation != self->idleGeneration_) return;
    if (!self->streams_.empty()) return;
    // Tell the peer no new streams will be served; the writer closes once GOAWAY is out.
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->wakeWriter();
  });
}

// The stream's next deadline: its header block, the whole request body (from the stream's
// start) and the whole answer (from the end of the headers).
void Http2Session::armStreamTimer(const std::shared_ptr<Stream>& st) {
  if (st->closed) return;
  auto next = clock::time_point::max();
  if (!st->headersAt) {
    next = st->begun + opts_->headerTimeout;
  } else {
    if (!st->bodyEnded && opts_->requestTimeout.count() > 0)
      next = std::min(next, st->begun + opts_->requestTimeout);
    if (!st->responseEnded && opts_->writeTimeout.count() > 0)
      next = std::min(next, *st->headersAt + opts_->writeTimeout);
  }
  if (next == clock::time_point::max()) return;
  st->timer.expires_at(next);
  st->timer.async_wait([w = weak_from_this(), ws = std::weak_ptr<Stream>(st)](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    auto st = ws.lock();
    if (self && st) self->onStreamDeadline(st);
  });
}

void Http2Session::onStreamDeadline(const std::shared_ptr<Stream>& st) {
  if (st->closed || dead_) return;
  auto now = clock::now();
  if (!st->headersAt) {
    // A header block cut off mid-way blocks the whole connection (CONTINUATION must follow).
    if (now >= st->begun + opts_->headerTimeout) return abort();
  } else {
    bool bodyLate =
        !st->bodyEnded && opts_->requestTimeout.count() > 0 && now >= st->begun + opts_->requestTimeout;
    bool answerLate =
        !st->responseEnded && opts_->writeTimeout.count() > 0 && now >= *st->headersAt + opts_->writeTimeout;
    if (bodyLate || answerLate) return resetStream(*st, NGHTTP2_CANCEL);
  }
  armStreamTimer(st);
}

// ---- nghttp2 callbacks ----------------------------------------------------------------------

int Http2Session::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<Stream>(self->ex_, frame->hd.stream_id);
  self->streams_[st->id] = st;
  ++self->idleGeneration_;  // not idle any more
  self->armStreamTimer(st);
  return 0;
}

int Http2Session::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                           std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                           void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = self->find(frame->hd.stream_id);
  if (!st || st->headersTooLarge) return 0;
  // Header list size as HTTP/2 counts it: name, value and 32 bytes per field.
  st->headerBytes += namelen + valuelen + 32;
  if (st->headerBytes > self->opts_->headerLimit) {
    st->headersTooLarge = true;
    st->headers = Headers();
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") st->method = std::move(v);
  else if (n == ":path") st->path = std::move(v);
  else if (n == ":authority") st->authority = std::move(v);
  else if (!n.empty() && n.front() != ':') st->headers.add(std::string(n), std::move(v));
  return 0;
}

int Http2Session::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto st = self->find(frame->hd.stream_id);
  if (!st) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    st->headersAt = clock::now();
    // Start the handler outside of nghttp2's call stack.
    asio::post(self->ex_, [s = self->shared_from_this(), st] {
      asio::co_spawn(s->ex_, s->runStream(st), asio::detached);
    });
  }
  bool ended = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (ended) st->bodyEnded = true;
  if (ended || frame->hd.type == NGHTTP2_HEADERS) self->armStreamTimer(st);
  st->wake.notify();
  return 0;
}

int Http2Session::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                              std::size_t len, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  auto st = self->find(id);
  if (!st || st->discardBody) {
    self->consume(id, len);
    return 0;
  }
  st->in.emplace_back(reinterpret_cast<const char*>(data), len);
  st->inBuffered += len;
  st->unconsumed += len;
  st->received += len;
  st->wake.notify();
  return 0;
}

int Http2Session::onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    return 0;
  if (auto st = self->find(frame->hd.stream_id)) {
    st->responseEnded = true;
    st->wake.notify();
  }
  return 0;
}

int Http2Session::onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  auto st = it->second;
  self->streams_.erase(it);
  self->markClosed(*st);
  // A complete body stays readable, but nghttp2 no longer tracks the stream: give its share of
  // the connection window back now.
  self->consume(id, st->unconsumed);
  st->unconsumed = 0;
  if (self->streams_.empty() && !self->dead_) self->armIdle(self->opts_->idleTimeout);
  return 0;
}

ssize_t Http2Session::readResponse(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* flags, nghttp2_data_source*, void* ud) {
  auto* self = static_cast<Http2Session*>(ud);
  auto st = self->find(id);
  if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = 0;
  while (n < length && !st->out.empty()) {
    auto& front = st->out.front();
    std::size_t take = std::min(length - n, front.size() - st->outOffset);
    std::memcpy(buf + n, front.data() + st->outOffset, take);
    n += take;
    st->outOffset += take;
    if (st->outOffset == front.size()) {
      st->out.pop_front();
      st->outOffset = 0;
    }
  }
  st->outBuffered -= n;
  if (n > 0) st->wake.notify();
  if (st->out.empty() && st->handlerDone) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) {
    st->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

// ---- request body -----------------------------------------------------------------------------

class Http2Session::Body : public BodyReader {
 public:
  Body(Http2Session& s, std::shared_ptr<Stream> st, Request& req)
      : s_(s),
        st_(std::move(st)),
        req_(req),
        expectContinue_(iequals(req.headers.get("Expect"), "100-continue")) {}

  bool finished() const override { return st_->bodyEnded && st_->inBuffered == 0; }

  awaitable<std::expected<std::size_t, std::error_code>> read(std::span<char> buf) override {
    if (failed_) co_return std::unexpected(failure_);
    auto limit = req_.bodyLimit;
    if (limit && req_.contentLength && *req_.contentLength > *limit) co_return fail(Errc::bodyTooLarge);
    if (limit && total_ > *limit) co_return fail(Errc::bodyTooLarge);
    if (expectContinue_ && !st_->bodyEnded && !st_->closed && !st_->responseStarted && !s_.dead_) {
      expectContinue_ = false;
      nghttp2_nv cont{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(":status")),
                      const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>("100")), 7, 3,
                      NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(s_.session_, NGHTTP2_FLAG_NONE, st_->id, nullptr, &cont, 1, nullptr);
      s_.wakeWriter();
    }
    std::size_t want = buf.size();
    if (limit) want = std::min<std::uint64_t>(want, *limit - total_ + 1);
    if (want == 0) co_return 0;
    while (st_->inBuffered == 0 && !st_->bodyEnded && !st_->closed) co_await st_->wake.wait();
    if (st_->inBuffered == 0) {
      if (!st_->bodyEnded) co_return fail(Errc::bodyIncomplete);  // reset, timed out or gone
      if (req_.contentLength && st_->received != *req_.contentLength) co_return fail(Errc::bodyIncomplete);
      co_return 0;
    }
    std::size_t n = 0;
    while (n < want && !st_->in.empty()) {
      auto& front = st_->in.front();
      std::size_t take = std::min(want - n, front.size() - st_->inOffset);
      std::memcpy(buf.data() + n, front.data() + st_->inOffset, take);
      n += take;
      st_->inOffset += take;
      if (st_->inOffset == front.size()) {
        st_->in.pop_front();
        st_->inOffset = 0;
      }
    }
    st_->inBuffered -= n;
    // Only what the handler took opens the window again.
    std::size_t give = std::min(n, st_->unconsumed);
    st_->unconsumed -= give;
    s_.consume(st_->id, give);
    total_ += n;
    if (limit && total_ > *limit) co_return fail(Errc::bodyTooLarge);
    co_return n;
  }

 private:
  std::unexpected<std::error_code> fail(Errc e) {
    failed_ = true;
    failure_ = make_error_code(e);
    s_.dropInput(*st_);
    return std::unexpected(failure_);
  }

  Http2Session& s_;
  std::shared_ptr<Stream> st_;
  Request& req_;
  bool expectContinue_;
  std::uint64_t total_ = 0;
  bool failed_ = false;
  std::error_code failure_;
};

// ---- response -------------------------------------------------------------------------------

bool connectionSpecific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade");
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

class Http2Session::Writer : public ResponseWriter {
 public:
  Writer(Http2Session& s, std::shared_ptr<Stream> st, bool head) : s_(s), st_(std::move(st)), head_(head) {}

  bool broken() const { return broken_; }
  void markBroken() { broken_ = true; }

  awaitable<std::error_code> writeHead(int status) override {
    if (status_ != 0) co_return std::error_code{};
    status_ = status;
    if (st_->closed || s_.dead_) {
      broken_ = true;
      co_return make_error_code(Errc::connectionClosed);
    }
    if (!headers_.has("Date")) headers_.set("Date", httpDate());
    bodyAllowed_ = statusHasBody(status);
    if (auto len = headers_.find("Content-Length")) {
      declared_ = std::strtoull(std::string(*len).c_str(), nullptr, 10);
      if (!bodyAllowed_ && status != 304) headers_.erase("Content-Length");
    }
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(status));
    for (auto& [k, v] : headers_.fields()) {
      if (connectionSpecific(k)) continue;
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
      fields.emplace_back(lower(k), v);
    }
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                     k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    st_->responseStarted = true;
    st_->responseHasBody = !head_ && bodyAllowed_ && !(declared_ && *declared_ == 0);
    nghttp2_data_provider provider{};
    provider.read_callback = readResponse;
    int rv = nghttp2_submit_response(s_.session_, st_->id, nva.data(), nva.size(),
                                     st_->responseHasBody ? &provider : nullptr);
    s_.wakeWriter();
    if (rv != 0) {
      broken_ = true;
      co_return make_error_code(Errc::connectionClosed);
    }
    co_return std::error_code{};
  }

  awaitable<std::error_code> write(std::string_view data) override {
    if (status_ == 0) {
      if (auto ec = co_await writeHead(200)) co_return ec;
    }
    if (broken_) co_return make_error_code(Errc::connectionClosed);
    if (data.empty() || head_ || !bodyAllowed_) co_return std::error_code{};
    written_ += data.size();
    if ((declared_ && written_ > *declared_) || st_->closed) {
      broken_ = true;
      co_return make_error_code(Errc::connectionClosed);
    }
    while (!data.empty()) {
      while (st_->outBuffered >= kWriteHighWater && !st_->closed) co_await st_->wake.wait();
      if (st_->closed) {
        broken_ = true;
        co_return make_error_code(Errc::connectionClosed);
      }
      auto take = std::min(data.size(), kWriteHighWater - st_->outBuffered);
      st_->out.emplace_back(data.substr(0, take));
      st_->outBuffered += take;
      data.remove_prefix(take);
      s_.resumeData(*st_);
    }
    co_return std::error_code{};
  }

  // Ends the answer: END_STREAM after the queued data, or a reset if the answer is unusable.
  awaitable<void> finish() {
    if (status_ == 0) {
      headers_.set("Content-Length", "0");
      co_await writeHead(200);
    }
    if (st_->closed) co_return;
    if (broken_ || (declared_ && !head_ && bodyAllowed_ && written_ != *declared_)) {
      s_.resetStream(*st_, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    st_->handlerDone = true;
    s_.resumeData(*st_);
  }

 private:
  Http2Session& s_;
  std::shared_ptr<Stream> st_;
  bool head_;
  bool bodyAllowed_ = true;
  bool broken_ = false;
  std::optional<std::uint64_t> declared_;
  std::uint64_t written_ = 0;
};

// ---- one stream -------------------------------------------------------------------------------

awaitable<void> Http2Session::runStream(std::shared_ptr<Stream> st) {
  auto self = shared_from_this();
  if (st->closed) co_return;  // reset before it got here
  Request req;
  req.method = st->method;
  req.target = st->path;
  req.httpVersion = 20;
  req.remoteAddress = remote_;
  req.marks = opts_->marks;
  req.bodyLimit = opts_->bodyLimit;
  req.headers = std::move(st->headers);
  if (!st->authority.empty() && !req.headers.has("Host")) req.headers.add("host", st->authority);
  bool valid = !st->path.empty() && st->path.front() == '/';
  if (valid) {
    std::string_view t = st->path;
    auto q = t.find('?');
    req.rawPath = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    auto decoded = percentDecodePath(req.rawPath);
    valid = decoded.has_value();
    if (valid) req.path = std::move(*decoded);
  }
  if (auto len = req.headers.find("Content-Length")) {
    // nghttp2 has already checked that it is a number.
    req.contentLength = std::strtoull(std::string(*len).c_str(), nullptr, 10);
  }
  req.cancellation = &st->cancel;
  Body body(*this, st, req);
  req.body = &body;
  Writer writer(*this, st, req.method == "HEAD");

  auto plainError = [&](int status, std::string_view text) -> awaitable<void> {
    writer.header().set("Content-Type", "text/plain; charset=utf-8");
    co_await writer.send(status, text);
  };
  if (st->headersTooLarge) {
    co_await plainError(431, "431 Request Header Fields Too Large");
  } else if (!valid) {
    co_await plainError(400, "400 Bad Request");
  } else {
    bool ok = co_await callHandler(handler_, req, writer);
    if (!ok) {
      if (!writer.headWritten()) co_await writer.send(500, "");
      writer.markBroken();
    }
  }
  co_await writer.finish();
  // The handler is done with the body: what is left of it is dropped as it arrives.
  if (!st->discardBody) dropInput(*st);
  while (!st->closed && !st->responseEnded) co_await st->wake.wait();
  // The answer is out but the peer is still sending a body nobody reads: stop it.
  if (!st->closed && !st->bodyEnded) resetStream(*st, NGHTTP2_NO_ERROR);
}

}  // namespace

namespace {

class TlsTransport final : public Http2Transport {
 public:
  explicit TlsTransport(SslStream stream) : stream_(std::move(stream)) {}
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(asio::mutable_buffer buf) override {
    co_return co_await stream_.async_read_some(buf, tuple);
  }
  awaitable<boost::system::error_code> write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(stream_, buf, tuple);
    co_return ec;
  }
  void close() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 private:
  SslStream stream_;
};

}  // namespace

awaitable<void> serveHttp2(SslStream stream, std::shared_ptr<const ServerOptions> opts, Handler handler,
                           std::string remote, AbortHook abort, std::shared_ptr<void> keepAlive) {
  co_await serveHttp2(std::make_unique<TlsTransport>(std::move(stream)), std::move(opts), std::move(handler),
                      std::move(remote), std::move(abort), std::move(keepAlive));
}

awaitable<void> serveHttp2(std::unique_ptr<Http2Transport> transport,
                           std::shared_ptr<const ServerOptions> opts, Handler handler, std::string remote,
                           AbortHook abort, std::shared_ptr<void> keepAlive) {
  auto session = std::make_shared<Http2Session>(std::move(transport), std::move(opts), std::move(handler),
                                                std::move(remote), std::move(keepAlive));
  *abort = [weak = std::weak_ptr<Http2Session>(session)] {
    if (auto s = weak.lock()) s->abort();
  };
  co_await session->run();
}

}  // namespace net
