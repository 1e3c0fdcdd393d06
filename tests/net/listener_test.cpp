// A listener's life: closed from any thread while its accept loop, holding the only reference,
// runs on other threads, with a connection open; closed while a handler is busy, waited for until
// that handler has ended.
#include "h2_client.hpp"
#include "net/server.hpp"
#include "net/tls.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace {

namespace asio = boost::asio;

net::awaitable<void> answer(net::Request&, net::ResponseWriter& w) { co_await w.send(200, "ok"); }

net::awaitable<void> acceptLoop(std::shared_ptr<net::Listener> l, std::shared_ptr<std::promise<void>> done) {
  co_await l->serve(answer, net::ServerOptions{});
  done->set_value();
}

// One request on a fresh connection; true when an answer came back.
bool request(std::uint16_t port) {
  int fd = nettest::connectLoopback(port);
  bool ok = false;
  if (fd >= 0) {
    std::string_view req = "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(Listener, ClosedWhileItsLastOwnerIsTheAcceptLoop) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  for (int cycle = 0; cycle < 200; ++cycle) {
    auto opened = net::Listener::open(io, "127.0.0.1", 0);
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<net::Listener> l = std::move(*opened);
    auto done = std::make_shared<std::promise<void>>();
    auto ended = done->get_future();
    asio::co_spawn(io, acceptLoop(l, done), asio::detached);
    ASSERT_TRUE(request(l->port())) << "cycle " << cycle;
    // Close from this thread and let the accept loop hold the listener's last reference.
    l->close();
    l.reset();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "cycle " << cycle;
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}

// What a handler uses may go once waitClosed says every connection has ended: on HTTP/1.1 and on
// HTTP/2, where a stream's task outlives its connection's, and with the handler in disk work that
// no cancellation reaches.
TEST(Listener, CloseWaitsUntilEveryHandlerHasEnded) {
  for (bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "HTTP/2" : "HTTP/1.1");
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
    net::ServerOptions options;
    if (h2) {
      auto identity = nettest::makeCertificate();
      auto ctx = net::makeTlsContext(identity.first, identity.second, {"h2", "http/1.1"});
      ASSERT_TRUE(ctx) << ctx.error();
      options.tls = *ctx;
    }
    auto opened = net::Listener::open(io, "127.0.0.1", 0);
    ASSERT_TRUE(opened) << opened.error();
    std::shared_ptr<net::Listener> l = std::move(*opened);
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    net::Handler busy = [started, finished](net::Request&, net::ResponseWriter& w) -> net::awaitable<void> {
      started->store(true);
      auto slowDisk = [] { std::this_thread::sleep_for(std::chrono::milliseconds(400)); };
      co_await net::offload(slowDisk);
      finished->store(true);
      co_await w.send(200, "late");
    };
    asio::co_spawn(io, l->serve(busy, options), asio::detached);

    std::optional<nettest::H2Client> client;
    int fd = -1;
    if (h2) {
      client.emplace(l->port());
      client->request("GET", "/busy");
      client->runUntil([&] { return started->load(); }, std::chrono::seconds(5));
    } else {
      fd = nettest::connectLoopback(l->port());
      ASSERT_GE(fd, 0);
      std::string_view req = "GET /busy HTTP/1.1\r\nHost: x\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    }
    for (int i = 0; i < 500 && !started->load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(started->load());
    l->close();
    EXPECT_FALSE(l->waitClosed(std::chrono::milliseconds(0)));
    EXPECT_TRUE(l->waitClosed(std::chrono::seconds(30)));
    EXPECT_TRUE(finished->load());
    client.reset();
    if (fd >= 0) ::close(fd);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
}

// How many of the connections the server has closed (end of stream or reset).
std::size_t closedByServer(const std::vector<int>& fds) {
  std::size_t closed = 0;
  for (int fd : fds) {
    pollfd p{fd, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) ++closed;
  }
  return closed;
}

// Connections that never begin their handshake (on a plain listener: never send a byte) are held
// only up to the listener's limit; past it the longest waiting ones are closed, long before their
// time-out. A connection that finished its handshake keeps being served, and a new client still
// gets through.
TEST(Listener, ConnectionsPastTheHandshakeLimitAreClosed) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    constexpr std::size_t limit = 8;
    auto opts = nettest::phoneOptions();
    opts.headerTimeout = std::chrono::seconds(120);  // no time-out closes anything here
    opts.idleTimeout = std::chrono::seconds(120);
    opts.handshakeLimit = limit;
    nettest::TestServer server(opts, tls);
    std::optional<nettest::H2Client> established;
    int plainEstablished = -1;
    auto askEstablished = [&]() -> bool {
      if (tls) {
        auto id = established->request("GET", "/data");
        return established->finish(id) && established->response(id).status == 200;
      }
      std::string_view req = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";
      ::send(plainEstablished, req.data(), req.size(), MSG_NOSIGNAL);
      // The whole answer, which may come in more than one piece.
      std::string answer;
      while (answer.find("hello") == std::string::npos) {
        pollfd p{plainEstablished, POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, 10000) != 1) return false;
        auto n = ::recv(plainEstablished, buf, sizeof buf, 0);
        if (n <= 0) return false;
        answer.append(buf, static_cast<std::size_t>(n));
      }
      return answer.starts_with("HTTP/1.1 200");
    };
    if (tls) established.emplace(server.port());
    else plainEstablished = nettest::connectLoopback(server.port());
    ASSERT_TRUE(askEstablished());

    std::vector<int> silent;
    for (std::size_t i = 0; i < 3 * limit; ++i) {
      int fd = nettest::connectLoopback(server.port());  // sends nothing
      ASSERT_GE(fd, 0);
      silent.push_back(fd);
    }
    std::size_t closed = 0;
    for (int i = 0; i < 200 && (closed = closedByServer(silent)) < 2 * limit; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closed, 2 * limit);
    EXPECT_TRUE(askEstablished());
    auto fresh = nettest::runCommand("curl -sS -k --max-time 20 " + server.url("/data"));
    EXPECT_EQ(fresh.status, 0) << fresh.output;
    EXPECT_EQ(fresh.output, "hello");
    // The fresh client took a place too: one more silent connection went.
    for (int i = 0; i < 200 && (closed = closedByServer(silent)) < 2 * limit + 1; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(closed, 2 * limit + 1);
    for (int fd : silent) ::close(fd);
    if (plainEstablished >= 0) ::close(plainEstablished);
  }
}

}  // namespace
