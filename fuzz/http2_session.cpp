// The HTTP/2 session fed raw frames from memory, without a socket or TLS: the client preface,
// then the input split at frame boundaries, one read per frame, with everything the session
// started run to a standstill in between. A small handler reads bodies and answers with what the
// path asks for, so flow control, resets, the answer's queue and the stream timers are driven too.
#include "http2.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

namespace {

namespace asio = boost::asio;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the driver has handed over so far; shared, since the session may end (and drop its
// transport) before the input does.
struct Feed {
  explicit Feed(asio::io_context& io) : wake(io, asio::steady_timer::time_point::max()) {}
  std::deque<std::string> pending;
  bool ended = false;
  bool closed = false;
  asio::steady_timer wake;
};

class MemoryTransport final : public net::Http2Transport {
 public:
  MemoryTransport(asio::io_context& io, std::shared_ptr<Feed> feed) : io_(io), feed_(std::move(feed)) {}
  asio::any_io_executor executor() override { return io_.get_executor(); }
  net::awaitable<std::tuple<boost::system::error_code, std::size_t>> readSome(
      asio::mutable_buffer buf) override {
    while (feed_->pending.empty() && !feed_->ended && !feed_->closed) co_await feed_->wake.async_wait(tuple);
    if (feed_->closed) co_return std::tuple{asio::error::make_error_code(asio::error::operation_aborted), 0};
    if (feed_->pending.empty()) co_return std::tuple{asio::error::make_error_code(asio::error::eof), 0};
    auto& front = feed_->pending.front();
    std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) feed_->pending.pop_front();
    co_return std::tuple{boost::system::error_code{}, n};
  }
  net::awaitable<boost::system::error_code> write(asio::const_buffer) override {
    if (feed_->closed) co_return asio::error::make_error_code(asio::error::operation_aborted);
    co_return boost::system::error_code{};
  }
  void close() override {
    feed_->closed = true;
    feed_->wake.cancel();
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<Feed> feed_;
};

// "/echo" answers the body, "/big" more than the session queues per stream, "/empty" 204,
// "/length" a Content-Length it does not keep; anything else reads a little and answers "ok".
net::awaitable<void> handle(net::Request& req, net::ResponseWriter& w) {
  if (req.path == "/echo") {
    auto body = co_await net::readAll(req, 1 << 20);
    co_await w.send(body ? 200 : 413, body ? *body : std::string());
  } else if (req.path == "/big") {
    std::string piece(64 << 10, 'x');
    for (int i = 0; i < 8; ++i)
      if (co_await w.write(piece)) co_return;
  } else if (req.path == "/empty") {
    co_await w.writeHead(204);
  } else if (req.path == "/length") {
    w.header().set("Content-Length", "10");
    co_await w.write("short");
  } else {
    char buf[100];
    (void)co_await req.body->read(buf);
    co_await w.send(200, "ok");
  }
}

void drain(asio::io_context& io) {
  do io.restart();
  while (io.poll() > 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto feed = std::make_shared<Feed>(io);
  {
    auto opts = std::make_shared<net::ServerOptions>();
    opts->requestTimeout = std::chrono::seconds(30);
    opts->writeTimeout = std::chrono::seconds(30);
    opts->headerLimit = 4096;
    opts->bodyLimit = 1 << 20;
    auto hook = std::make_shared<std::function<void()>>();
    asio::co_spawn(
        io, net::serveHttp2(std::make_unique<MemoryTransport>(io, feed), opts, handle, "192.0.2.1:1", hook),
        asio::detached);
  }
  feed->pending.emplace_back("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  drain(io);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty() && !feed->closed) {
    std::size_t frame = in.size();
    if (in.size() >= 9) {
      auto b = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<std::uint8_t>(in[i])); };
      frame = std::min(in.size(), 9 + (b(0) << 16 | b(1) << 8 | b(2)));
    }
    feed->pending.emplace_back(in.substr(0, frame));
    in.remove_prefix(frame);
    feed->wake.cancel();
    drain(io);
  }
  feed->ended = true;
  feed->wake.cancel();
  io.restart();
  io.run();
  return 0;
}
