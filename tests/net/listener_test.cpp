// A listener's life: closed from any thread while its accept loop, holding the only reference,
// runs on other threads, with a connection open.
#include "net/server.hpp"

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
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view req = "OPTIONS / HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 0;
  }
  ::close(fd);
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

}  // namespace
