// The HTTP/1.1 session over plain TCP: 100-continue, limits, connection reuse and close,
// cancellation when the client leaves.
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {
namespace {

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = connectLoopback(port);
    if (fd_ < 0) throw std::runtime_error("connect");
  }
  ~RawClient() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until text appears in what was received, the peer closes, or the time is up.
  std::string readUntil(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(text) == std::string::npos && !eof_) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) eof_ = true;
      else received_.append(buf, static_cast<std::size_t>(n));
    }
    return received_;
  }
  // True when the server closed the connection within the time given.
  bool closedByPeer(std::chrono::milliseconds timeout = 5s) {
    readUntil(std::string(1, '\0') + "never", timeout);
    return eof_;
  }
  void clear() { received_.clear(); }
  // Sends piece again and again until the peer ends the connection (end of stream or reset) or
  // max bytes went out; returns the bytes sent. What the peer answers meanwhile is kept.
  std::size_t sendUntilPeerEnds(std::string_view piece, std::size_t max) {
    std::size_t sent = 0, off = 0;
    while (sent < max && !eof_) {
      pollfd p{fd_, POLLIN | POLLOUT, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[65536];
        auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) eof_ = true;
        else if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      auto n = ::send(fd_, piece.data() + off, piece.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN) continue;
        eof_ = true;
        break;
      }
      sent += static_cast<std::size_t>(n);
      off = (off + static_cast<std::size_t>(n)) % piece.size();
    }
    return sent;
  }

 private:
  int fd_ = -1;
  std::string received_;
  bool eof_ = false;
};

TEST(Http1Session, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  TestServer server(phoneOptions(), false);
  {
    RawClient c(server.port());
    c.send("PUT /sha HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto got = c.readUntil("\r\n\r\n");
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    c.clear();
    c.send("hello");
    got = c.readUntil(sha256Hex("hello"));
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("5 " + sha256Hex("hello")), std::string::npos) << got;
  }
  {
    // A handler that does not read gets no 100 Continue sent on its behalf.
    RawClient c(server.port());
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    auto got = c.readUntil("ignored");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(c.closedByPeer());
  }
}

TEST(Http1Session, LimitsAndUnreadBodies) {
  auto opts = phoneOptions();
  opts.bodyLimit = 10;
  opts.headerLimit = 1024;
  TestServer server(opts, false);
  struct Case {
    const char* name;
    std::string request;
    std::string status;
    bool closes;
  } cases[] = {
      {"body within the limit", "PUT /sha HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789",
       "HTTP/1.1 200 OK", false},
      {"declared body over the limit",
       "PUT /sha HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n01234567890123456789", "HTTP/1.1 413 ",
       true},
      {"chunked body over the limit",
       "PUT /sha HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n14\r\n01234567890123456789\r\n0\r\n\r\n",
       "HTTP/1.1 413 ", true},
      {"header block over the limit",
       "GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n", "HTTP/1.1 431 ",
       true},
      {"unread body that never arrives",
       "PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nonly a little", "HTTP/1.1 200 OK",
       true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(server.port());
    c.send(k.request);
    auto got = c.readUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind(k.status, 0), 0u) << got;
    EXPECT_EQ(c.closedByPeer(k.closes ? 10s : 300ms), k.closes);
  }
}

TEST(Http1Session, UnreadBodiesAreDroppedOrTheAnswerStillArrives) {
  TestServer server(phoneOptions(), false);
  {
    // A small unread rest is dropped and the connection serves the next request.
    RawClient c(server.port());
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'a'));
    EXPECT_NE(c.readUntil("ignored").find("ignored"), std::string::npos);
    c.send("GET /info?n=7 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("query n=7").find("query n=7"), std::string::npos);
  }
  {
    // A body over the limit: the handler's read fails, the answer still reaches a client that is
    // busy sending the rest.
    auto opts = phoneOptions();
    opts.bodyLimit = 1000;
    TestServer limited(opts, false);
    RawClient c(limited.port());
    c.send("PUT /sha HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + std::string(4000000, 'a'));
    auto got = c.readUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 100);
    EXPECT_TRUE(c.closedByPeer(10s));
  }
  {
    // A large one: the client sends all of it, still reads the answer, then the connection ends.
    RawClient c(server.port());
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n" + std::string(4000000, 'a'));
    auto got = c.readUntil("ignored");
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << got.substr(0, 100);
    EXPECT_TRUE(c.closedByPeer(10s));
  }
}

TEST(Http1Session, KeptAliveConnectionServesTheNextRequest) {
  TestServer server(phoneOptions(), false);
  const std::string first = "PUT /sha HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  const std::string second = "GET /info?n=2 HTTP/1.1\r\nHost: x\r\n\r\n";
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one after the other");
    RawClient c(server.port());
    if (pipelined) {
      c.send(first + second);
    } else {
      c.send(first);
      EXPECT_NE(c.readUntil(sha256Hex("abc")).find("3 " + sha256Hex("abc")), std::string::npos);
      c.send(second);
    }
    auto got = c.readUntil("query n=2");
    EXPECT_NE(got.find("3 " + sha256Hex("abc")), std::string::npos) << got;
    EXPECT_NE(got.find("query n=2"), std::string::npos) << got;
  }
}

// Whatever the split of what the client sends, and however slowly it reads, each request gets
// its whole answer and the connection goes on: a header arriving in parts, a bad or oversized
// header right behind a good request, an answer far larger than the socket takes at once.
TEST(Http1Session, RequestsAndAnswersSurviveAnySplit) {
  auto opts = phoneOptions();
  opts.headerLimit = 1024;
  TestServer server(opts, false);
  const std::string info = "GET /info?n=1 HTTP/1.1\r\nHost: x\r\n\r\n";
  {
    SCOPED_TRACE("a header in two parts, behind an answered request");
    RawClient c(server.port());
    c.send(info);
    EXPECT_NE(c.readUntil("query n=1").find("query n=1"), std::string::npos);
    c.send("GET /info?n=2 HTT");
    std::this_thread::sleep_for(50ms);
    c.send("P/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("query n=2").find("query n=2"), std::string::npos);
  }
  struct Case {
    const char* name;
    std::string second;
    const char* status;
  } bad[] = {
      {"a malformed header", "GET /info HTTP/1.1\r\nBad Field\r\n\r\n", "HTTP/1.1 400 "},
      {"a header over the limit", "GET /info HTTP/1.1\r\nX-Big: " + std::string(2000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
  };
  for (auto& k : bad) {
    SCOPED_TRACE(k.name);
    RawClient c(server.port());
    c.send(info + k.second);
    auto got = c.readUntil(k.status);
    EXPECT_NE(got.find("query n=1"), std::string::npos) << got;
    EXPECT_NE(got.find(k.status), std::string::npos) << got;
    EXPECT_TRUE(c.closedByPeer(10s));
  }
  {
    SCOPED_TRACE("an answer larger than the socket takes at once, read after the whole body went");
    RawClient c(server.port());
    std::string body(6 << 20, 'a');
    for (std::size_t i = 0; i < body.size(); i += 4093) body[i] = static_cast<char>('b' + i % 23);
    body += "end of body";
    c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body);
    auto got = c.readUntil("end of body", 30s);
    auto start = got.find("\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    EXPECT_TRUE(got.substr(start + 4) == body) << got.size();
    c.clear();
    c.send("GET /info?n=3 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("query n=3").find("query n=3"), std::string::npos);
  }
}

TEST(Http1Session, DeadlinesFollowEachRequest) {
  // Short time-outs, stretched on a slow machine by OSTRANE_TEST_TIME_SCALE.
  const char* scaleText = std::getenv("OSTRANE_TEST_TIME_SCALE");
  const double scale = std::max(1.0, scaleText ? std::atof(scaleText) : 1.0);
  auto scaled = [&](int ms) { return std::chrono::milliseconds(static_cast<int>(ms * scale)); };
  auto opts = phoneOptions();
  opts.headerTimeout = scaled(400);
  opts.idleTimeout = scaled(1500);
  {
    // Requests one after the other for longer than a header time-out: each request's deadline is
    // its own, so the first one's passing, while the connection waits with a later one, ends
    // nothing.
    TestServer server(opts, false);
    RawClient c(server.port());
    for (int n = 0; n < 5; ++n) {
      c.send("GET /info?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_NE(c.readUntil("query n=" + std::to_string(n)).find("query n=" + std::to_string(n)),
                std::string::npos)
          << n;
      std::this_thread::sleep_for(scaled(200));
    }
    EXPECT_FALSE(c.closedByPeer(0ms));
    // The idle time-out still ends the kept-alive connection.
    EXPECT_TRUE(c.closedByPeer(scaled(1500) + 5s));
  }
  {
    // Headers that never finish on a kept-alive connection: the header deadline comes long before
    // the idle one set when the last answer went out, and ends the connection.
    opts.idleTimeout = scaled(60000);
    TestServer server(opts, false);
    RawClient c(server.port());
    c.send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("hello").find("hello"), std::string::npos);
    std::this_thread::sleep_for(scaled(1000));  // past the first request's header deadline
    c.send("GET /data HTTP/1.1\r\nHo");
    EXPECT_TRUE(c.closedByPeer(scaled(400) + 10s));
  }
}

// Fields the parser cannot hold (a name or value of 64 KiB or more) and trailers past the header
// limit end only their own connection, in the header and in the trailer of a chunked body, read by
// the handler or dropped after its answer. The server serves the next connection.
TEST(Http1Session, OversizedFieldsAndTrailersEndOnlyTheirConnection) {
  auto admin = phoneOptions();  // the admin listener's limit: large enough for such a field
  admin.headerLimit = 1 << 20;
  TestServer large(admin, false);
  TestServer phone(phoneOptions(), false);
  const std::string huge(70000, 'a');
  auto chunked = [](std::string path, std::string trailer) {
    return "PUT " + path + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n" +
           trailer + "\r\n";
  };
  struct Case {
    const char* name;
    TestServer& server;
    std::string request;
    std::string status;
    bool closes;
  } cases[] = {
      {"a header value of 64 KiB", large, "GET /info HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n",
       "HTTP/1.1 431 ", true},
      {"a header name of 64 KiB", large, "GET /info HTTP/1.1\r\nHost: x\r\n" + huge + ": v\r\n\r\n",
       "HTTP/1.1 431 ", true},
      {"a trailer value of 64 KiB, body unread", large, chunked("/ignore", "X-T: " + huge + "\r\n"),
       "HTTP/1.1 200 OK", true},
      {"a trailer value of 64 KiB, body read", large, chunked("/sha", "X-T: " + huge + "\r\n"),
       "HTTP/1.1 400 ", true},
      {"a trailer name of 64 KiB, body read", large, chunked("/sha", huge + ": v\r\n"), "HTTP/1.1 400 ",
       true},
      {"a small trailer", phone, chunked("/sha", "X-T: abc\r\n"), "HTTP/1.1 200 OK", false},
      {"a trailer past the header limit, body read", phone,
       chunked("/sha", "X-T: " + std::string(9000, 'a') + "\r\n"), "HTTP/1.1 400 ", true},
      {"a trailer past the header limit, body unread", phone,
       chunked("/ignore", "X-T: " + std::string(9000, 'a') + "\r\n"), "HTTP/1.1 200 OK", true},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(k.server.port());
    c.send(k.request);
    auto got = c.readUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind(k.status, 0), 0u) << got.substr(0, 200);
    EXPECT_EQ(c.closedByPeer(k.closes ? 10s : 300ms), k.closes);
  }
  for (auto* server : {&large, &phone}) {
    RawClient c(server->port());
    c.send("GET /info?n=9 HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c.readUntil("query n=9").find("query n=9"), std::string::npos);
  }
}

// A trailer that never ends is not buffered: past the header limit the connection ends, whether
// the handler reads the body or answers without reading it.
TEST(Http1Session, EndlessTrailerEndsTheConnection) {
  auto admin = phoneOptions();
  admin.headerLimit = 1 << 20;
  TestServer server(admin, false);
  const std::string field = "X-F: " + std::string(994, 'f') + "\r\n";  // 1,000 bytes a field
  constexpr std::size_t most = 96u << 20;
  for (const char* path : {"/ignore", "/sha"}) {
    SCOPED_TRACE(path);
    RawClient c(server.port());
    c.send(std::string("PUT ") + path +
           " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n");
    // The server drops up to 16 MiB while it closes, and the sockets hold a few more.
    auto sent = c.sendUntilPeerEnds(field, most);
    EXPECT_LT(sent, 48u << 20);
  }
}

TEST(Http1Session, CancellationFiresWhenTheClientLeaves) {
  TestServer server(phoneOptions(), false);
  RawClient c(server.port());
  c.send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.probe->waitFor("wait started"));
  EXPECT_FALSE(server.probe->waitFor("wait cancelled", 200ms));
  c.close();
  EXPECT_TRUE(server.probe->waitFor("wait cancelled"));
}

}  // namespace
}  // namespace nettest
