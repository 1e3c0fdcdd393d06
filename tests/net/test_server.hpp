// Test fixtures for the HTTP server: a listener on 127.0.0.1 with a self-signed certificate, a
// small set of handlers that report what they saw, and helpers to run command-line clients.
#pragma once

#include "net/server.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nettest {

using namespace std::chrono_literals;

// Events reported by the handlers ("echo ok 5", "wait cancelled", ...), in order.
class Probe {
 public:
  void add(std::string event);
  // True once an event starting with prefix was reported within the time given.
  bool waitFor(const std::string& prefix, std::chrono::milliseconds timeout = 5s);
  bool has(const std::string& prefix);
  // True once count events equal to event were reported within the time given.
  bool waitCount(const std::string& event, std::size_t count, std::chrono::milliseconds timeout = 5s);
  std::vector<std::string> events();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Phone-listener settings: the time-outs and limits the engine uses.
net::ServerOptions phoneOptions();

// Handlers:
//   /info            method, path, raw path, query, version, content length, host, remote, x-test
//   /echo            reads the body, answers it back with X-Body-SHA256 and X-Body-Length
//   /sha             reads the body, answers "<length> <sha256>"
//   /ignore?ms=N     answers 200 "ignored" after N ms (default 0) without reading the body
//   /peek            reads once, then waits for cancellation
//   /wait            waits for cancellation (30 s at most), then tries to answer
//   /slow?ms=N       answers "ok" after N ms
//   /data            answers "hello" with Content-Length 5
net::Handler testHandler(std::shared_ptr<Probe> probe);

class TestServer {
 public:
  // tls: serve HTTPS offering "h2" and "http/1.1".
  TestServer(net::ServerOptions options, bool tls = true);
  ~TestServer();
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

 private:
  boost::asio::io_context io_;
  std::unique_ptr<net::Listener> listener_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  bool tls_;
};

// A throw-away self-signed P-256 certificate and its key (DER, PKCS#8).
std::pair<std::string, std::string> makeCertificate();

std::string sha256Hex(std::string_view data);
std::string randomBytes(std::size_t n);

// A TCP connection to 127.0.0.1:port, with a receive buffer of the size given (0: the default);
// -1 when it fails.
int connectLoopback(std::uint16_t port, int receiveBuffer = 0);

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error
};
CommandResult runCommand(const std::string& command);

// A scratch folder removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& data) const;
  std::string read(const std::string& name) const;

 private:
  std::string dir_;
};

}  // namespace nettest
