/*
 * Drives one HTTP/2 connection over TLS to a loopback port from a single thread, with nghttp2
 * doing the framing and OpenSSL the encryption. Requests and resets are only queued in the
 * session; bytes move when `runUntil` loops over `flush` and `readAvailable`. Incoming bytes fed
 * to the session trigger the static callbacks, which find the client through the user-data pointer
 * and record results in `streams_`, keyed by stream id. A caller therefore submits first, then
 * runs the loop until a condition on that recorded state holds.
 */
#include "h2_client.hpp"

#include "test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <strings.h>
#include <cstring>
#include <stdexcept>

namespace nettest {

using clock = std::chrono::steady_clock;

// Names match without regard to case, and the first match wins, so a repeated field yields its
// earliest value. An absent name gives an empty string, the same as a field with an empty value.
std::string H2Client::Response::header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

H2Client::H2Client(std::uint16_t port) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) throw std::runtime_error("connect");
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  // ALPN wire format: each protocol name is preceded by its length in one byte, here 2 for "h2".
  static const unsigned char protos[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx_, protos, sizeof protos);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // The socket is still blocking here, so one call carries the whole handshake. It turns
  // non-blocking afterwards, because `readAvailable` relies on a read that reports "would block"
  // instead of waiting.
  if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
  const unsigned char* sel = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl_, &sel, &len);
  alpn_.assign(reinterpret_cast<const char*>(sel), len);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
  // Header blocks up to 2 MiB leave, so that tests can send what a server must refuse.
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_max_send_header_block_length(opt, 2 << 20);
  nghttp2_session_client_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  // A large receive window, so that answers are not slowed down by the client.
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20}};
  // Both window changes are only queued and leave with the first `flush`. Each stream may receive
  // 16 MiB and the connection 64 MiB, so four streams can fill their windows at once.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 64 << 20);
}

H2Client::~H2Client() {
  if (session_) nghttp2_session_del(session_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// Queues a request and returns its stream id. Without a body the HEADERS frame ends the stream; an
// empty body still goes through `readUpload`. With `hold`, the body is sent but the request is
// left unfinished.
std::int32_t H2Client::request(const std::string& method, const std::string& path,
                               std::vector<std::pair<std::string, std::string>> headers,
                               std::optional<std::string> body, bool hold) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  // Caller fields go after the pseudo-headers, since HTTP/2 requires those to come first.
  for (auto& h : headers) fields.push_back(h);
  std::vector<nghttp2_nv> nva;
  for (auto& [k, v] : fields)
    nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                   k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = readUpload;
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &provider : nullptr, nullptr);
  if (id < 0) throw std::runtime_error("submit request");
  // Filling the entry after the submit is early enough: `readUpload` runs only once `flush` asks
  // the session for output.
  auto& r = streams_[id];
  if (body) r.upload = std::move(*body);
  r.hold = hold;
  return id;
}

void H2Client::reset(std::int32_t id, std::uint32_t code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
}

// Writes out all the session has queued. Returns true when nothing is left and false on a session
// or TLS error.
bool H2Client::flush() {
  for (;;) {
    const std::uint8_t* data;
    auto n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return n == 0;
    std::size_t off = 0;
    while (off < static_cast<std::size_t>(n)) {
      // `data` stays valid only until the next `nghttp2_session_mem_send`, so the block is written
      // fully first. `off` does not move on a failed write, so the retry passes the same bytes, as
      // OpenSSL expects.
      int w = SSL_write(ssl_, data + off, static_cast<int>(n - off));
      if (w > 0) {
        off += static_cast<std::size_t>(w);
        continue;
      }
      int err = SSL_get_error(ssl_, w);
      if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
      pollfd p{fd_, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
      ::poll(&p, 1, 100);
      // The server may be blocked writing to us: keep reading while our write waits.
      if (err == SSL_ERROR_WANT_WRITE) readAvailable();
    }
  }
}

// Feeds the session until the socket has no more to give. On end of connection or error, it marks
// all known streams closed, so a caller waiting on `closed` is released; their `error` is left as
// it was.
void H2Client::readAvailable() {
  std::uint8_t buf[65536];
  for (;;) {
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r > 0) {
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(r)) < 0) disconnected_ = true;
      continue;
    }
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    disconnected_ = true;
    for (auto& [id, s] : streams_) s.closed = true;
    return;
  }
}

// `done` is tested before any I/O, so if it already holds, queued frames stay unsent. At the
// deadline or after a disconnect it is evaluated once more, and that result is returned.
bool H2Client::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (disconnected_ || clock::now() >= deadline) return done();
    if (!flush()) disconnected_ = true;
    if (done()) return true;
    // Bytes OpenSSL has already decrypted are invisible to `poll`, so waiting is skipped when some
    // are pending. Otherwise the 20 ms limit keeps the deadline checked.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    readAvailable();
  }
}

int H2Client::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* ud) {
  auto* self = static_cast<H2Client*>(ud);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto& r = self->streams_[frame->hd.stream_id];
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    // Informational answers (100) come before the final one.
    r.status = std::stoi(v);
    if (r.status == 100) r.continued = true;
    // Drops fields gathered from informational answers. After a 100 and then a 200, `status` is
    // 200, `continued` stays true and `headers` holds only what followed the 200. Trailers carry
    // no `:status`, so they are appended to the final headers.
    if (r.status >= 200) r.headers.clear();
    return 0;
  }
  r.headers.emplace_back(std::move(n), std::move(v));
  return 0;
}

int H2Client::onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                     std::size_t len, void* ud) {
  auto& r = static_cast<H2Client*>(ud)->streams_[id];
  r.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int H2Client::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* ud) {
  auto* self = static_cast<H2Client*>(ud);
  if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
  // Empty DATA frames, such as one that only ends the stream, are not counted.
  if (frame->hd.type == NGHTTP2_DATA && frame->hd.length > 0)
    ++self->streams_[frame->hd.stream_id].dataFrames;
  return 0;
}

int H2Client::onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) {
  auto& r = static_cast<H2Client*>(ud)->streams_[id];
  r.closed = true;
  r.error = code;
  return 0;
}

ssize_t H2Client::readUpload(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source*, void* ud) {
  auto& r = static_cast<H2Client*>(ud)->streams_[id];
  std::size_t n = std::min(length, r.upload.size() - r.sent);
  std::memcpy(buf, r.upload.data() + r.sent, n);
  r.sent += n;
  if (r.sent == r.upload.size()) {
    // A held upload never sets EOF. With 10 bytes and a large buffer, the first call returns 10
    // and the next finds 0 left and defers, which keeps the stream open on the client's side.
    if (r.hold) return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(n);
}

}  // namespace nettest
