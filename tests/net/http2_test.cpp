// The HTTP/2 session: protocol choice, bodies under flow control, per-stream budgets,
// cancellation, limits. Driven by curl, h2load and a small nghttp2 client.
#include "h2_client.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nettest {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The flags silence the progress meter but keep error messages, and accept a certificate curl
// cannot verify. The arguments are pasted in unchanged, so a caller must quote whatever a shell
// would split or interpret, such as a URL with an ampersand.
std::string curl(const std::string& args) { return "curl -sS -k " + args; }

// Each row forces one protocol in curl and checks the choice twice: in curl's own ALPN line, and
// in the version the handler reports, 20 or 11. The remaining checks are the same for both, so a
// handler sees the same request fields whichever protocol carried them.
TEST(Http2Protocol, AlpnPrefersH2AndHttp11OnlyClientsStillWork) {
  TestServer server(phoneOptions());
  struct Case {
    const char* flag;
    const char* alpn;
    const char* version;
  } cases[] = {{"--http2", "ALPN: server accepted h2", "version 20"},
               {"--http1.1", "ALPN: server accepted http/1.1", "version 11"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.flag);
    auto r =
        runCommand(curl(std::string(c.flag) + " -v -H 'X-Test: yes' '" + server.url("/info?a=%20&b") + "'"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.alpn), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.version), std::string::npos) << r.output;
    // The query must come back with its %20 still encoded; only the path is decoded.
    EXPECT_NE(r.output.find("query a=%20&b\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("remote 127.0.0.1:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("host 127.0.0.1:"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("x-test yes\n"), std::string::npos) << r.output;
  }
}

// The escape %66 is the letter f, so /in%66o reaches the handler as /info, while rawPath and the
// query x=%41 keep the bytes that were sent. In /info%zz the two characters after the percent sign
// are not hex digits, so that stream is answered with 400. Both requests share one connection, and
// the good one must still be served.
TEST(Http2Protocol, RequestTargetIsSplitAndDecoded) {
  TestServer server(phoneOptions());
  H2Client c(server.port());
  ASSERT_EQ(c.alpn(), "h2");
  auto ok = c.request("GET", "/in%66o?x=%41");
  auto bad = c.request("GET", "/info%zz");
  ASSERT_TRUE(c.finish(ok));
  ASSERT_TRUE(c.finish(bad));
  auto& r = c.response(ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("path /info\nrawPath /in%66o\nquery x=%41\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("contentLength none\n"), std::string::npos) << r.body;
  EXPECT_EQ(c.response(bad).status, 400);
}

// The digest is checked in both directions so that a failure shows which one broke: x-body-sha256
// covers what the server received, and the hash of down.bin covers what it sent back.
TEST(Http2Bodies, EightMiBUploadAndAnswerArriveIntact) {
  TestServer server(phoneOptions());
  TempDir dir;
  std::string data = randomBytes(8 << 20);
  dir.write("up.bin", data);
  // The --data-binary option sends the file byte for byte; plain --data would strip line breaks
  // from random data. Headers and body go to separate files so that the body can be hashed alone.
  auto r = runCommand(curl("--http2 -D " + dir.path("head.txt") + " --data-binary @" + dir.path("up.bin") +
                           " -o " + dir.path("down.bin") + " -H 'Content-Type: application/octet-stream' " +
                           server.url("/echo")));
  ASSERT_EQ(r.status, 0) << r.output;
  auto head = dir.read("head.txt");
  EXPECT_NE(head.find("HTTP/2 200"), std::string::npos) << head;
  EXPECT_NE(head.find("x-body-sha256: " + sha256Hex(data)), std::string::npos) << head;
  EXPECT_EQ(sha256Hex(dir.read("down.bin")), sha256Hex(data));
}

// Four bodies of 6 MiB make 24 MiB in flight on one connection, so they finish only if the server
// keeps granting window while all of them compete for it. Each body is random and different, so
// bytes mixed up between streams would change a digest.
TEST(Http2Bodies, ConcurrentUploadsLargerThanTheConnectionWindowComplete) {
  TestServer server(phoneOptions());
  H2Client c(server.port());
  std::vector<std::pair<std::int32_t, std::string>> uploads;
  for (int i = 0; i < 4; ++i) {
    std::string data = randomBytes(6 << 20);
    auto id = c.request("PUT", "/sha", Fields{{"content-length", std::to_string(data.size())}}, data);
    uploads.emplace_back(id, sha256Hex(data));
  }
  // One loop drives all four streams and ends only when the last one has closed. Finishing them
  // one by one would apply a separate time-out to each.
  ASSERT_TRUE(c.runUntil(
      [&] {
        for (auto& [id, sha] : uploads)
          if (!c.response(id).closed) return false;
        return true;
      },
      std::chrono::seconds(30)));
  for (auto& [id, sha] : uploads) {
    EXPECT_EQ(c.response(id).status, 200);
    EXPECT_EQ(c.response(id).body, std::to_string(6 << 20) + " " + sha);
  }
}

// The body is 3 bytes in both rows, declared once as 100 and once as 2. Either way the handler's
// read must fail instead of handing over a short or cut body as if it were whole. The server is
// created inside the loop, so an event recorded for the first row cannot satisfy the checks of the
// second.
TEST(Http2Bodies, BodyNotMatchingContentLengthFailsTheRead) {
  struct Case {
    const char* name;
    std::string declared;
    std::string sent;
  } cases[] = {{"shorter", "100", "abc"}, {"longer", "2", "abc"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestServer server(phoneOptions());
    H2Client c(server.port());
    auto id = c.request("PUT", "/echo", Fields{{"content-length", k.declared}}, k.sent);
    ASSERT_TRUE(c.finish(id));
    EXPECT_NE(c.response(id).status, 200);
    std::fprintf(stderr, "DEBUG status %d closed %d error %u disconnected %d goaway %d\n",
                 c.response(id).status, c.response(id).closed, c.response(id).error, c.disconnected(),
                 c.goaway());
    EXPECT_NE(c.response(id).error, 0u);
    EXPECT_TRUE(server.probe->waitFor("echo failed: request body incomplete"));
    // This comes after the wait for the failure event, since checking earlier could pass merely
    // because the handler had not got that far.
    EXPECT_FALSE(server.probe->has("echo ok"));
    // The connection stays usable.
    auto next = c.request("GET", "/info");
    ASSERT_TRUE(c.finish(next));
    EXPECT_EQ(c.response(next).status, 200);
  }
}

// The explicit header replaces the length curl would work out itself, so it promises 100 bytes and
// ends the stream after 3. A stream error then shows up as a non-zero exit status.
TEST(Http2Bodies, CurlBodyShorterThanItsContentLengthIsRefused) {
  TestServer server(phoneOptions());
  auto r = runCommand(curl("--http2 -H 'Content-Length: 100' --data-binary abc " + server.url("/echo")));
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(server.probe->waitFor("echo failed: request body incomplete"));
}

// Both uploads are held open after their 5 bytes. The /sha handler therefore cannot finish yet,
// and the /ignore stream has to be answered and closed although its body never ended.
TEST(Http2Bodies, ExpectContinueIsAnsweredOnlyWhenTheBodyIsRead) {
  TestServer server(phoneOptions());
  H2Client c(server.port());
  Fields fields{{"content-length", "5"}, {"expect", "100-continue"}};
  auto read = c.request("PUT", "/sha", fields, std::string("hello"), true);
  auto unread = c.request("PUT", "/ignore", fields, std::string("hello"), true);
  ASSERT_TRUE(c.runUntil([&] { return c.response(read).continued && c.response(unread).closed; },
                         std::chrono::seconds(5)));
  EXPECT_FALSE(c.response(unread).continued);
  EXPECT_EQ(c.response(unread).status, 200);
  // The flag has to be cleared before the resume. nghttp2 does not ask a deferred data source
  // again until it is resumed, and if hold were still set at that point the upload would stay
  // open.
  c.response(read).hold = false;
  nghttp2_session_resume_data(c.session(), read);
  ASSERT_TRUE(c.finish(read));
  EXPECT_EQ(c.response(read).status, 200);
  EXPECT_EQ(c.response(read).body, "5 " + sha256Hex("hello"));
}

// The limit is inclusive: 1000 bytes pass and 1001 do not. The undeclared rows carry no
// content-length, so there the server can only find out by counting what arrives. All rows share
// one connection, so each one also shows that the 413 before it left the connection usable.
TEST(Http2Bodies, BodyLimitFailsTheReadAndTheConnectionGoesOn) {
  auto opts = phoneOptions();
  opts.bodyLimit = 1000;
  TestServer server(opts);
  H2Client c(server.port());
  struct Case {
    std::size_t size;
    bool declared;
    int status;
  } cases[] = {{1000, true, 200}, {1001, true, 413}, {5000, false, 413}, {1000, false, 200}};
  for (auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.size) + (k.declared ? " declared" : " undeclared"));
    Fields fields;
    if (k.declared) fields.emplace_back("content-length", std::to_string(k.size));
    auto id = c.request("PUT", "/sha", fields, std::string(k.size, 'x'));
    ASSERT_TRUE(c.finish(id));
    EXPECT_EQ(c.response(id).status, k.status);
  }
  EXPECT_TRUE(server.probe->has("sha failed: request body too large"));
}

// The requests run one after another, 6 of 4 MiB (24 MiB) and then 20 of 1 MiB (20 MiB), so lost
// window adds up across streams. The proof is the final 8 MiB upload, which would never finish if
// that window had not been returned.
TEST(Http2Bodies, UnreadBodiesDoNotUseUpTheConnectionWindow) {
  // More unread data than the connection window, so any of it not given back would stall the
  // upload that follows. Bodies larger than the stream window are cut off by a reset; smaller
  // ones arrive completely and are dropped unread.
  struct Case {
    std::size_t size;
    int count;
    const char* path;
  } cases[] = {{4 << 20, 6, "/ignore"}, {1 << 20, 20, "/ignore?ms=100"}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.size);
    TestServer server(phoneOptions());
    H2Client c(server.port());
    for (int i = 0; i < k.count; ++i) {
      auto id = c.request("PUT", k.path, Fields{{"content-length", std::to_string(k.size)}},
                          std::string(k.size, 'i'));
      ASSERT_TRUE(c.finish(id)) << i;
      EXPECT_EQ(c.response(id).status, 200);
      EXPECT_EQ(c.response(id).body, "ignored");
      // A server that has answered in full may reset the stream with NO_ERROR to stop the rest of
      // an upload, so even a body that was cut off has to close with this code.
      EXPECT_EQ(c.response(id).error, NGHTTP2_NO_ERROR);
    }
    std::string data = randomBytes(8 << 20);
    auto id = c.request("PUT", "/sha", Fields{{"content-length", std::to_string(data.size())}}, data);
    ASSERT_TRUE(c.finish(id, std::chrono::seconds(20)));
    EXPECT_EQ(c.response(id).body, std::to_string(data.size()) + " " + sha256Hex(data));
  }
}

// The handler takes only a little of an 8 MiB body, so the amount the client manages to send
// measures how far the server lets a peer run ahead.
TEST(Http2Bodies, BodyIsNotReadAheadOfTheHandler) {
  TestServer server(phoneOptions());
  H2Client c(server.port());
  auto id = c.request("PUT", "/peek", Fields{{"content-length", std::to_string(8 << 20)}},
                      std::string(8 << 20, 'p'));
  // The wait goes through runUntil because the client moves frames only while it runs; blocking on
  // the probe alone would leave the upload standing still.
  ASSERT_TRUE(c.runUntil([&] { return server.probe->has("peek "); }, std::chrono::seconds(5)));
  // Let the client send all the window allows.
  c.runUntil([] { return false; }, std::chrono::milliseconds(500));
  auto sent = c.response(id).sent;
  // The lower bound shows that the client really was sending and was stopped by flow control.
  // Without it, a client that sent nothing would pass the upper bound.
  EXPECT_GE(sent, std::size_t(1) << 20);  // at least a 1 MiB window
  EXPECT_LT(sent, std::size_t(4) << 20) << "the server let the peer send far beyond what the handler read";
  c.reset(id);
  EXPECT_TRUE(c.runUntil([&] { return server.probe->has("peek cancelled"); }, std::chrono::seconds(5)));
}

// With all 50 streams in parallel the run takes little more than half a second. The 5 s bound
// leaves room for a slow start, yet five streams at a time would already need ten rounds of 500 ms
// and miss it.
TEST(Http2Streams, FiftyParallelStreamsOnOneConnection) {
  TestServer server(phoneOptions());
  auto started = std::chrono::steady_clock::now();
  auto r = runCommand("h2load -n 50 -c 1 -m 50 '" + server.url("/slow?ms=500") + "'");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_NE(r.output.find("50 succeeded, 0 failed, 0 errored"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Application protocol: h2"), std::string::npos) << r.output;
  // Served one after another they would take 25 s.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// The stalled upload sends 100 of its 1000 bytes and stays open. The other stream finishes after
// about 200 ms, well inside the 600 ms budget, so the stalled one must still be open then and be
// reset only later.
TEST(Http2Streams, StalledBodyIsResetWhileOtherStreamsComplete) {
  auto opts = phoneOptions();
  opts.requestTimeout = std::chrono::milliseconds(600);
  TestServer server(opts);
  H2Client c(server.port());
  auto started = std::chrono::steady_clock::now();
  auto stalled = c.request("PUT", "/sha", Fields{{"content-length", "1000"}}, std::string(100, 's'), true);
  auto other = c.request("GET", "/slow?ms=200");
  ASSERT_TRUE(c.finish(other));
  EXPECT_EQ(c.response(other).status, 200);
  EXPECT_FALSE(c.response(stalled).closed);
  ASSERT_TRUE(c.finish(stalled));
  // The bound sits 50 ms below the request time-out as slack for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(550));
  // Zero is the initial value, so no response header came before the reset.
  EXPECT_EQ(c.response(stalled).status, 0);
  EXPECT_EQ(c.response(stalled).error, NGHTTP2_CANCEL);
  EXPECT_TRUE(server.probe->waitFor("sha failed: request body incomplete"));
  EXPECT_FALSE(server.probe->has("sha ok"));
  auto after = c.request("GET", "/info");
  ASSERT_TRUE(c.finish(after));
  EXPECT_EQ(c.response(after).status, 200);
  EXPECT_FALSE(c.goaway());
}

// The client neither resets nor leaves, so only the server's 500 ms write budget can end this
// stream. The handler has to learn of it through its cancellation.
TEST(Http2Streams, AnswerPastTheWriteBudgetIsResetAndCancelled) {
  auto opts = phoneOptions();
  opts.writeTimeout = std::chrono::milliseconds(500);
  TestServer server(opts);
  H2Client c(server.port());
  auto id = c.request("GET", "/wait");
  ASSERT_TRUE(c.finish(id));
  EXPECT_EQ(c.response(id).error, NGHTTP2_CANCEL);
  EXPECT_TRUE(server.probe->waitFor("wait cancelled"));
}

TEST(Http2Streams, CancellationFiresWhenTheClientResetsOrLeaves) {
  for (bool leave : {false, true}) {
    SCOPED_TRACE(leave ? "connection closed" : "stream reset");
    TestServer server(phoneOptions());
    auto c = std::make_unique<H2Client>(server.port());
    auto id = c->request("GET", "/wait");
    c->request("GET", "/wait");  // a second stream that must outlive the reset of the first
    // One event from each handler shows that both are running before anything is cancelled.
    ASSERT_TRUE(c->runUntil([&] { return server.probe->events().size() == 2; }, std::chrono::seconds(5)));
    if (leave) {
      // This destroys the client and with it the connection, whereas the arrow call in the other
      // branch resets a single stream.
      c.reset();
    } else {
      c->reset(id);
      c->runUntil([] { return false; }, std::chrono::milliseconds(200));
    }
    // A reset ends only its own stream.
    EXPECT_TRUE(server.probe->waitCount("wait cancelled", leave ? 2 : 1));
    if (!leave) {
      // Showing that the second handler was not cancelled means waiting out the full 300 ms.
      EXPECT_FALSE(server.probe->waitCount("wait cancelled", 2, std::chrono::milliseconds(300)));
    }
  }
}

// HEAD must report the length GET would deliver, 5 for "hello", without delivering it. The
// dataFrames field counts only frames with a payload, so an empty frame that ends the stream is
// allowed.
TEST(Http2Streams, HeadIsAnsweredWithoutBody) {
  TestServer server(phoneOptions());
  H2Client c(server.port());
  auto head = c.request("HEAD", "/data");
  auto get = c.request("GET", "/data");
  ASSERT_TRUE(c.finish(head));
  ASSERT_TRUE(c.finish(get));
  EXPECT_EQ(c.response(head).status, 200);
  EXPECT_EQ(c.response(head).header("content-length"), "5");
  EXPECT_EQ(c.response(head).dataFrames, 0u);
  EXPECT_EQ(c.response(head).error, NGHTTP2_NO_ERROR);
  EXPECT_EQ(c.response(get).body, "hello");
  auto r = runCommand(curl("--http2 -I " + server.url("/data")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("content-length: 5"), std::string::npos) << r.output;
}

// The header limit in phoneOptions has to lie between the two sizes for both rows to hold.
TEST(Http2Limits, HeaderListOverTheLimitIsRefused) {
  TestServer server(phoneOptions());
  H2Client c(server.port());
  struct Case {
    std::size_t size;
    int status;
  } cases[] = {{4000, 200}, {9000, 431}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.size);
    auto id = c.request("GET", "/info", Fields{{"x-big", std::string(k.size, 'b')}});
    ASSERT_TRUE(c.finish(id));
    EXPECT_EQ(c.response(id).status, k.status);
  }
}

// A field of 64 KiB or more under a header limit that allows it (the HTTP/1.1 parser cannot hold
// one) is served like any other, and the connection goes on.
TEST(Http2Limits, FieldOf64KiBWithinTheLimitIsServed) {
  auto opts = phoneOptions();
  opts.headerLimit = 1 << 20;
  TestServer server(opts);
  H2Client c(server.port());
  // The value is above 65,536 bytes but well under the 1 MiB limit set here. It does not fit a
  // single frame of the default size, so the header block has to be continued over several frames.
  auto big = c.request("GET", "/info", Fields{{"x-test", std::string(70000, 'b')}});
  ASSERT_TRUE(c.finish(big));
  EXPECT_EQ(c.response(big).status, 200);
  EXPECT_NE(c.response(big).body.find("x-test bbbb"), std::string::npos);
  auto next = c.request("GET", "/info?n=4");
  ASSERT_TRUE(c.finish(next));
  EXPECT_EQ(c.response(next).status, 200);
}

// The request lasts 1000 ms, two and a half times the idle time-out, so a timer that ignored open
// streams would send GOAWAY in the middle of it. Once the answer is in, the same connection counts
// as idle and must be told so and then closed.
TEST(Http2Limits, IdleConnectionGetsGoawayButBusyOneDoesNot) {
  auto opts = phoneOptions();
  opts.idleTimeout = std::chrono::milliseconds(400);
  TestServer server(opts);
  H2Client c(server.port());
  auto busy = c.request("GET", "/slow?ms=1000");
  ASSERT_TRUE(c.finish(busy));
  EXPECT_EQ(c.response(busy).status, 200);
  EXPECT_FALSE(c.goaway());
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.runUntil([&] { return c.goaway() && c.disconnected(); }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// A peer that sends request after request and reads nothing, with a small receive buffer. It
// speaks HTTP/2 itself: each write carries 50 HEADERS frames (END_STREAM, literal fields, rising
// stream ids) for a short answer.
class NeverReadingPeer {
 public:
  explicit NeverReadingPeer(std::uint16_t port) {
    fd_ = connectLoopback(port, 4096);
    if (fd_ < 0) throw std::runtime_error("connect");
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    // The ALPN list is in wire format, each name preceded by its length.
    static const unsigned char protos[] = {2, 'h', '2'};
    SSL_CTX_set_alpn_protos(ctx_, protos, sizeof protos);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // A partial write lets send count whatever was accepted. After a write that would block,
    // OpenSSL expects the same bytes again, which holds because pending_ changes only after a
    // success or when it is empty.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The handshake runs while the socket is still blocking, so one call completes it; the socket
    // becomes non-blocking only afterwards.
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake");
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    // A client connection must open with this fixed preface followed by a SETTINGS frame, here an
    // empty one. The bytes wait in pending_ and leave with the first call of send.
    pending_ = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(0x4, 0, 0, "");
  }
  // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately.
  ~NeverReadingPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // Writes for at most wait; false once the connection is broken.
  bool send(std::chrono::milliseconds wait) {
    // A new batch is built only once the last one has gone out completely, which keeps frames
    // whole and stream ids rising. Client streams use odd ids, so the first batch takes 1 to 99
    // and the next starts at 101. A frame is 9 header bytes plus a 63-byte block, making 3,600
    // bytes a batch.
    if (pending_.empty()) {
      for (int i = 0; i < 50; ++i, id_ += 2) pending_ += frame(0x1, 0x5, id_, block());
    }
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, pending_.data(), pending_.size(), &n) == 1) {
      pending_.erase(0, n);
      sent_ += n;
      return true;
    }
    // Only a full socket is worth waiting for; any other error means the connection is gone. If
    // the wait runs out with nothing changed the result is still true, so the caller can check its
    // own deadline and try again.
    if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_WRITE) return false;
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(wait.count()));
    return !(p.revents & (POLLERR | POLLHUP));
  }
  std::uint64_t sent() const { return sent_; }

 private:
  // Lays out the 9-byte HTTP/2 frame header: a 24-bit length, the type, the flags and a 32-bit
  // stream id, with numbers in big-endian order. The flags value 0x5 used for requests combines
  // END_STREAM (0x1) and END_HEADERS (0x4).
  static std::string frame(int type, int flags, std::uint32_t id, const std::string& payload) {
    std::string f;
    auto len = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>(len >> 16);
    f += static_cast<char>(len >> 8);
    f += static_cast<char>(len);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>(id >> shift);
    return f + payload;
  }
  static std::string block() {
    std::string b;
    for (auto [name, value] : {std::pair<std::string_view, std::string_view>{":method", "GET"},
                               {":scheme", "https"},
                               {":authority", "127.0.0.1"},
                               {":path", "/data"}}) {
      // A zero byte starts an HPACK literal with a new name that is not added to the dynamic
      // table, so the same block is valid in every request. Each length fits one byte because it
      // is below 127, and its clear top bit means no Huffman coding.
      b += '\0';
      b += static_cast<char>(name.size());
      b += name;
      b += static_cast<char>(value.size());
      b += value;
    }
    return b;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string pending_;
  std::uint32_t id_ = 1;
  // Counts plaintext bytes accepted by OpenSSL, without the TLS record overhead.
  std::uint64_t sent_ = 0;
};

// While the answers cannot leave, the session reads no more requests (each would queue another
// frame): what the peer manages to send stays within what the sockets' buffers hold, far below
// what a session that reads on takes in before the write time-out. Once nothing has moved for the
// write time-out, the connection is cut.
TEST(Http2Limits, PeerThatNeverReadsIsNoLongerReadAndIsCutOff) {
  auto opts = phoneOptions();
  opts.writeTimeout = std::chrono::seconds(10);
  TestServer server(opts);
  NeverReadingPeer peer(server.port());
  // At 72 bytes a request, 64 MiB is over 930,000 requests. The loop stops at whichever comes
  // first, the cut, this bound or the 120 s deadline, and the two checks after it tell these
  // endings apart.
  constexpr std::uint64_t bound = 64ull << 20;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  bool cut = false;
  while (!cut && peer.sent() < bound && std::chrono::steady_clock::now() < deadline)
    cut = !peer.send(std::chrono::milliseconds(200));
  EXPECT_LT(peer.sent(), bound) << "the session kept reading requests it could not answer";
  EXPECT_TRUE(cut) << "the connection was not cut";
}

}  // namespace
}  // namespace nettest
