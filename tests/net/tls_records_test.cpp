// TLS records made in memory for a large answer body: the peer reads them as the connection's
// own, in order with what the connection sends through its transport before and after them.
#include "tls_records.hpp"
#include "test_server.hpp"
#include "tls_context.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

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

}  // namespace
}  // namespace nettest
