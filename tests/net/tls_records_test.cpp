// TLS records made and opened in memory for large bodies: the peer reads sealed records as the
// connection's own, in order with what the connection sends through its transport; records opened
// from ciphertext read by the caller give the body in order with what the transport opened before.
#include "tls_records.hpp"
#include "test_server.hpp"
#include "tls_context.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace nettest {
namespace {

// A server and a client connection joined by two in-memory byte queues, handshake done.
class Pair {
 public:
  Pair() {
    static const auto identity = makeCertificate();
    auto server = net::makeTlsContext(identity.first, identity.second, {"http/1.1"});
    if (!server) throw std::runtime_error(server.error());
    serverCtx_ = *server;
    clientCtx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(clientCtx_, SSL_VERIFY_NONE, nullptr);
    server_ = SSL_new(serverCtx_->ssl.native_handle());
    client_ = SSL_new(clientCtx_);
    toClient_ = BIO_new(BIO_s_mem());
    toServer_ = BIO_new(BIO_s_mem());
    BIO_up_ref(toClient_);
    BIO_up_ref(toServer_);
    SSL_set_bio(server_, toServer_, toClient_);
    SSL_set_bio(client_, toClient_, toServer_);
    SSL_set_accept_state(server_);
    SSL_set_connect_state(client_);
    for (int i = 0; i < 20 && !(SSL_is_init_finished(server_) && SSL_is_init_finished(client_)); ++i) {
      SSL_do_handshake(client_);
      SSL_do_handshake(server_);
    }
  }
  ~Pair() {
    SSL_free(server_);
    SSL_free(client_);
    SSL_CTX_free(clientCtx_);
  }
  SSL* client() { return client_; }
  BIO* toServer() { return toServer_; }
  // Everything queued for the server, taken out of its transport.
  std::string takeToServer() {
    std::string out;
    char buf[65536];
    int n = 0;
    while ((n = BIO_read(toServer_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  bool connected() const { return SSL_is_init_finished(server_) && SSL_is_init_finished(client_); }
  SSL* server() { return server_; }
  BIO* toClient() { return toClient_; }
  // Everything the client can decrypt from what reached it.
  std::string clientReads() {
    std::string out;
    char buf[65536];
    std::size_t n = 0;
    while (SSL_read_ex(client_, buf, sizeof buf, &n) == 1) out.append(buf, n);
    return out;
  }

 private:
  std::shared_ptr<net::TlsContext> serverCtx_;
  SSL_CTX* clientCtx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
  BIO* toClient_ = nullptr;
  BIO* toServer_ = nullptr;
};

TEST(SealedRecords, PeerReadsThemInOrderWithTheTransportsRecords) {
  Pair p;
  ASSERT_TRUE(p.connected());
  BIO* transport = SSL_get_wbio(p.server());
  ASSERT_EQ(SSL_write(p.server(), "head|", 5), 5);
  const std::size_t queued = BIO_ctrl_pending(p.toClient());

  const std::string body = randomBytes(300 * 1024 + 7);  // many records, the last one short
  std::string sealed = "";
  ASSERT_TRUE(net::sealRecords(p.server(), body, sealed));
  EXPECT_GT(sealed.size(), body.size());
  EXPECT_EQ(BIO_ctrl_pending(p.toClient()), queued) << "records went to the transport";
  EXPECT_EQ(SSL_get_wbio(p.server()), transport);

  // Sent before anything else, as the caller does; then the transport carries on.
  ASSERT_EQ(BIO_write(p.toClient(), sealed.data(), static_cast<int>(sealed.size())),
            static_cast<int>(sealed.size()));
  ASSERT_EQ(SSL_write(p.server(), "|tail", 5), 5);
  EXPECT_EQ(p.clientReads(), "head|" + body + "|tail");
}

TEST(SealedRecords, ABrokenConnectionSealsNothing) {
  Pair p;
  ASSERT_TRUE(p.connected());
  BIO* transport = SSL_get_wbio(p.server());
  SSL_shutdown(p.server());  // no application data may follow
  std::string sealed = "kept";
  EXPECT_FALSE(net::sealRecords(p.server(), std::string(40000, 'x'), sealed));
  EXPECT_EQ(sealed, "kept");
  EXPECT_EQ(SSL_get_wbio(p.server()), transport);
}

TEST(SealedRecords, LargeHttp1AnswersLeaveTheConnectionUsable) {
  TestServer server(phoneOptions());
  TempDir dir;
  // Written by the handler 1 MiB at a time, then a 5-byte rest that goes through the stream.
  const std::string data = randomBytes((3 << 20) + 5);
  dir.write("up.bin", data);
  // The second answer comes on the same connection, through the stream, after the batches.
  auto r = runCommand("curl -sS -k --http1.1 --data-binary @" + dir.path("up.bin") + " -o " +
                      dir.path("down.bin") + " " + server.url("/echo") + " --next -sS -k --http1.1 -o " +
                      dir.path("small.txt") + " -w 'connects %{num_connects}' " + server.url("/data"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(sha256Hex(dir.read("down.bin")), sha256Hex(data));
  EXPECT_EQ(dir.read("small.txt"), "hello");
  EXPECT_NE(r.output.find("connects 0"), std::string::npos) << r.output;
}

TEST(OpenedRecords, BodyComesOutWholeWhateverTheCiphertextSplit) {
  const std::string body = randomBytes(300 * 1024 + 11);
  for (std::size_t step : {std::size_t{1000}, std::size_t{16 * 1024 + 22}, std::size_t{1} << 20}) {
    SCOPED_TRACE(step);
    Pair p;
    ASSERT_TRUE(p.connected());
    ASSERT_EQ(SSL_write(p.client(), "head|", 5), 5);
    ASSERT_EQ(SSL_write(p.client(), body.data(), static_cast<int>(body.size())),
              static_cast<int>(body.size()));
    // The stream opened the head; the body's records partly sit in its transport.
    char head[5];
    ASSERT_EQ(SSL_read(p.server(), head, 5), 5);
    BIO* transport = SSL_get_rbio(p.server());
    std::string cipher;
    EXPECT_GT(net::takeTransportInput(p.server(), cipher), 0u);
    EXPECT_EQ(BIO_ctrl_pending(transport), 0u);

    // Handed over in pieces that cut records anywhere, as reads from a socket do.
    std::string got(body.size(), '\0');
    std::size_t out = 0;
    for (std::size_t at = 0; at < cipher.size() && out < got.size(); at += step) {
      const auto piece = std::string_view(cipher).substr(at, step);
      net::cipherSource src{piece.data(), piece.size(), 0};
      auto r = net::openRecords(p.server(), src, got.data() + out, got.size() - out);
      ASSERT_FALSE(r.failed);
      out += r.plain;
      EXPECT_TRUE(src.used == piece.size() || out == got.size()) << "ciphertext left while plain had room";
    }
    EXPECT_EQ(out, body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(SSL_get_rbio(p.server()), transport);

    // The transport carries on with what follows.
    ASSERT_EQ(SSL_write(p.client(), "|tail", 5), 5);
    char tail[5];
    ASSERT_EQ(SSL_read(p.server(), tail, 5), 5);
    EXPECT_EQ(std::string(tail, 5), "|tail");
  }
}

TEST(OpenedRecords, ClosedOrDamagedConnectionFails) {
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged record" : "peer closed");
    Pair p;
    ASSERT_TRUE(p.connected());
    if (damaged) ASSERT_EQ(SSL_write(p.client(), "data", 4), 4);
    else SSL_shutdown(p.client());
    std::string cipher = p.takeToServer();
    ASSERT_FALSE(cipher.empty());
    if (damaged) cipher.back() ^= 1;
    net::cipherSource src{cipher.data(), cipher.size(), 0};
    char buf[64];
    auto r = net::openRecords(p.server(), src, buf, sizeof buf);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.plain, 0u);
  }
}

// Bodies just under, at and over the size read past the stream, on one connection: each is
// read whole and the next request is not swallowed.
TEST(OpenedRecords, Http1BodiesAroundTheThresholdKeepTheConnection) {
  TestServer server(phoneOptions());
  TempDir dir;
  std::string command = "curl -sS -k --http1.1";
  std::vector<std::string> expected;
  const std::size_t sizes[] = {49 * 1024 - 1, 49 * 1024 + 1, 81 * 1024, (1 << 20) + 3, (3 << 20) + 17};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    const std::string data = randomBytes(sizes[i]);
    const std::string name = "b" + std::to_string(i);
    dir.write(name, data);
    if (i > 0) command += " --next -sS -k --http1.1";
    command += " --data-binary @" + dir.path(name) + " -w '\\n' " + server.url("/sha");
    expected.push_back(std::to_string(data.size()) + " " + sha256Hex(data));
  }
  command += " --next -sS -k --http1.1 -w ' connects %{num_connects}' " + server.url("/data");
  auto r = runCommand(command);
  ASSERT_EQ(r.status, 0) << r.output;
  for (auto& e : expected) EXPECT_NE(r.output.find(e + "\n"), std::string::npos) << e << "\n" << r.output;
  EXPECT_NE(r.output.find("hello connects 0"), std::string::npos) << r.output;
}

// A client that sends requests back to back without waiting for answers: the end of one large
// body and the next request share records and reads, and none of the next request is lost.
TEST(OpenedRecords, PipelinedRequestsBehindALargeBodyAreServed) {
  TestServer server(phoneOptions());
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } closeFd{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  static const unsigned char protos[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(ctx.get(), protos, sizeof protos);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  ASSERT_EQ(SSL_connect(ssl.get()), 1);

  // Each request is written in records of its own, as clients do, all before any answer is read.
  std::vector<std::string> requests;
  std::vector<std::string> expected;
  for (std::size_t size : {std::size_t{(1 << 20) + 5}, std::size_t{300 * 1024}}) {
    const std::string body = randomBytes(size);
    requests.push_back("PUT /sha HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                       "\r\n\r\n" + body);
    expected.push_back(std::to_string(size) + " " + sha256Hex(body));
  }
  // A body the handler leaves unread while the rest arrives: the server drops it afterwards,
  // with the next request already waiting behind it on the socket.
  requests.push_back("PUT /ignore?ms=300 HTTP/1.1\r\nHost: x\r\nContent-Length: 204800\r\n\r\n" +
                     randomBytes(204800));
  requests.push_back("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  for (auto& request : requests) {
    std::size_t written = 0;
    ASSERT_EQ(SSL_write_ex(ssl.get(), request.data(), request.size(), &written), 1);
    ASSERT_EQ(written, request.size());
  }

  std::string answers;
  char buf[16384];
  std::size_t n = 0;
  while (answers.find("hello") == std::string::npos && SSL_read_ex(ssl.get(), buf, sizeof buf, &n) == 1)
    answers.append(buf, n);
  for (auto& e : expected) EXPECT_NE(answers.find(e), std::string::npos) << e << "\n" << answers;
  EXPECT_NE(answers.find("ignored"), std::string::npos) << answers;
  EXPECT_NE(answers.find("hello"), std::string::npos) << answers;
}

}  // namespace
}  // namespace nettest
