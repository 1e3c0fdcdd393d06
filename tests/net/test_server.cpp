/*
 * Runs a real listener inside the test process and answers by path, so that clients can be checked
 * from both ends. A TestServer opens the listener, spawns its accept loop and runs the io_context
 * on four threads; requests reach handle through the function testHandler returns. Handlers record
 * events in a Probe shared with the test's thread, which blocks on it until an awaited event is
 * there. The rest makes what such tests need: certificates, random bodies, sockets, shell commands
 * and scratch folders.
 */
#include "test_server.hpp"

#include "net/tls.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nettest {

namespace asio = boost::asio;
// Hands a timer's error back as a value, so a cancelled wait resumes its coroutine normally
// instead of throwing.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

void Probe::add(std::string event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Wakes all waiters, since several may wait for different events, and does so after the lock is
  // released so they can take it at once.
  cv_.notify_all();
}

// Looks once without waiting. The match is at the start of the event, so an empty prefix matches
// the first event there is.
bool Probe::has(const std::string& prefix) {
  std::lock_guard lock(mu_);
  for (auto& e : events_)
    if (e.rfind(prefix, 0) == 0) return true;
  return false;
}

bool Probe::waitFor(const std::string& prefix, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The events already recorded are checked before sleeping, so one reported ahead of this call
  // still counts.
  return cv_.wait_for(lock, timeout, [&] {
    for (auto& e : events_)
      if (e.rfind(prefix, 0) == 0) return true;
    return false;
  });
}

bool Probe::waitCount(const std::string& event, std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    // The number must match exactly: with count 2, a third equal event recorded before this check
    // makes it false.
    return static_cast<std::size_t>(std::count(events_.begin(), events_.end(), event)) == count;
  });
}

std::vector<std::string> Probe::events() {
  std::lock_guard lock(mu_);
  return events_;
}

net::ServerOptions phoneOptions() {
  net::ServerOptions o;
  o.headerTimeout = 5s;
  o.requestTimeout = 45s;
  o.writeTimeout = 900s;
  o.idleTimeout = 35s;
  o.headerLimit = 8192;
  o.bodyLimit = 8388608;
  return o;
}

// Writes the high half of a byte first, so 0x3f becomes "3f" and the 32-byte digest gives 64
// characters.
std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// n is narrowed to int for the generator, so it must stay below 2 GiB.
std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}

namespace {

using Result = std::expected<std::string, std::error_code>;

net::awaitable<Result> readBody(net::Request& req) {
  std::string out;
  // On the heap, so the 64 KiB do not sit in the coroutine's frame.
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = co_await req.body->read(std::span<char>(buf.data(), buf.size()));
    if (!n) co_return std::unexpected(n.error());
    // A read of zero bytes marks the end of the body; an error instead discards what was gathered
    // so far.
    if (*n == 0) co_return out;
    out.append(buf.data(), *n);
  }
}

// Returns alike on cancellation and on time-out, so callers ask req.cancellation afterwards which
// it was.
net::awaitable<void> waitForCancel(net::Request& req, std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  // The cancel is posted to the coroutine's executor instead of running inside the callback. The
  // shared pointer keeps the timer alive for a posted cancel that runs after this coroutine has
  // returned.
  auto reg = req.cancellation->onCancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(tuple);
}

// probe is taken by value and lives in the coroutine's frame; req and w are references and must
// outlive the whole run.
net::awaitable<void> handle(std::shared_ptr<Probe> probe, net::Request& req, net::ResponseWriter& w) {
  const std::string& p = req.path;
  if (p == "/echo" || p == "/sha") {
    auto body = co_await readBody(req);
    std::string name = p.substr(1);
    if (!body) {
      probe->add(name + " failed: " + body.error().message());
      int status = body.error() == net::Errc::bodyTooLarge ? 413 : 400;
      co_await w.send(status, body.error().message());
      co_return;
    }
    probe->add(name + " ok " + std::to_string(body->size()));
    if (p == "/sha") {
      co_await w.send(200, std::to_string(body->size()) + " " + sha256Hex(*body));
      co_return;
    }
    w.header().set("X-Body-SHA256", sha256Hex(*body));
    w.header().set("X-Body-Length", std::to_string(body->size()));
    w.header().set("Content-Length", std::to_string(body->size()));
    co_await w.writeHead(200);
    // Several writes, so that the answer crosses flow-control windows in pieces.
    for (std::size_t off = 0; off < body->size(); off += 1 << 20) {
      // A body of 3 MiB + 5 bytes goes out as three writes of 1 MiB and one of 5. The status has
      // been sent by now, so a failure can only be recorded.
      if (auto ec = co_await w.write(std::string_view(*body).substr(off, 1 << 20))) {
        probe->add("echo write failed");
        co_return;
      }
    }
    co_return;
  }
  if (p == "/info") {
    std::ostringstream out;
    out << "method " << req.method << "\npath " << req.path << "\nrawPath " << req.rawPath << "\nquery "
        << req.query << "\nversion " << req.httpVersion << "\ncontentLength "
        << (req.contentLength ? std::to_string(*req.contentLength) : "none") << "\nhost "
        << req.headers.get("Host") << "\nremote " << req.remoteAddress << "\nx-test "
        << req.headers.get("X-Test") << "\n";
    co_await w.send(200, out.str());
    co_return;
  }
  if (p == "/ignore") {
    if (auto ms = req.queryValue("ms")) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoi(*ms)));
      co_await t.async_wait(tuple);
    }
    probe->add("ignore");
    co_await w.send(200, "ignored");
    co_return;
  }
  if (p == "/peek") {
    char buf[16384];
    // One read takes at most 16 KiB and the rest of the body stays unread during the wait. Since
    // the event starts with "peek " too, a test must wait for the longer "peek cancelled" to see
    // the end.
    auto n = co_await req.body->read(std::span<char>(buf, sizeof buf));
    probe->add("peek " + (n ? std::to_string(*n) : n.error().message()));
    co_await waitForCancel(req, 30s);
    probe->add(req.cancellation->cancelled() ? "peek cancelled" : "peek timeout");
    co_return;
  }
  if (p == "/wait") {
    // Tells a test that the handler is running, so that it can cancel a request known to be in
    // progress.
    probe->add("wait started");
    co_await waitForCancel(req, 30s);
    probe->add(req.cancellation->cancelled() ? "wait cancelled" : "wait timeout");
    co_await w.send(200, "waited");
    co_return;
  }
  if (p == "/slow") {
    auto ms = std::stoi(req.queryValue("ms").value_or("100"));
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(tuple);
    co_await w.send(200, "ok");
    co_return;
  }
  if (p == "/data") {
    w.header().set("Content-Length", "5");
    co_await w.writeHead(200);
    co_await w.write("hello");
    co_return;
  }
  co_await w.send(404, "not found");
}

}  // namespace

std::pair<std::string, std::string> makeCertificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, which tolerates clocks that differ a little.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1,
                             0);
  // Issuer and subject are the same name, which makes it self-signed. The signature covers the
  // fields above, so signing comes last.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  auto der = [](auto* obj, auto fn) {
    unsigned char* buf = nullptr;
    // With a null buffer the encoder allocates one itself, which is freed below; a negative length
    // gives an empty string.
    int len = fn(obj, &buf);
    std::string out(reinterpret_cast<char*>(buf), len > 0 ? len : 0);
    OPENSSL_free(buf);
    return out;
  };
  std::string certDer = der(cert, [](X509* c, unsigned char** b) { return i2d_X509(c, b); });
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  std::string keyDer =
      der(p8, [](PKCS8_PRIV_KEY_INFO* k, unsigned char** b) { return i2d_PKCS8_PRIV_KEY_INFO(k, b); });
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certDer, keyDer};
}

net::Handler testHandler(std::shared_ptr<Probe> probe) {
  // The lambda is no coroutine itself: it copies probe into the one it returns, which thus does
  // not depend on the lambda's life.
  return [probe](net::Request& req, net::ResponseWriter& w) { return handle(probe, req, w); };
}

// Whatever throws here does so before a thread exists, so no running thread is left behind without
// a join.
TestServer::TestServer(net::ServerOptions options, bool tls) : tls_(tls) {
  if (tls) {
    // Made once per process and shared by later servers.
    static const auto identity = makeCertificate();
    auto ctx = net::makeTlsContext(identity.first, identity.second, {"h2", "http/1.1"});
    if (!ctx) throw std::runtime_error(ctx.error());
    options.tls = *ctx;
  }
  auto listener = net::Listener::open(io_, "127.0.0.1", 0);
  if (!listener) throw std::runtime_error(listener.error());
  listener_ = std::move(*listener);
  port_ = listener_->port();
  // Spawned before the threads start, so that run() finds work and does not return at once.
  asio::co_spawn(io_, listener_->serve(testHandler(probe), std::move(options)), asio::detached);
  for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
}

// Stopping the context drops handlers still suspended, so a /wait request does not hold this up
// for 30 s. The threads are joined before the members they use are destroyed.
TestServer::~TestServer() {
  listener_->close();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

int connectLoopback(std::uint16_t port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connecting, because the TCP handshake settles the window scale from the buffer
  // size.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The shell parses the command, so callers quote for it. Output is read to its end before pclose,
// or a child filling the pipe would block.
CommandResult runCommand(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  // A command ended by a signal gives -1, as does one that could not be started.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "net-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so the string holds the real folder name afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void TempDir::write(const std::string& name, const std::string& data) const {
  // The temporary stream closes at the end of this statement, so a command run next finds the data
  // written out.
  std::ofstream(path(name), std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string.
std::string TempDir::read(const std::string& name) const {
  std::ifstream in(path(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace nettest
