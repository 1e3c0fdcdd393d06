// A small blocking HTTP/2 client over TLS for tests that need control over single frames:
// bodies that stall, stream resets, several streams on one connection, GOAWAY.
#pragma once

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nettest {

class H2Client {
 public:
  struct Response {
    int status = 0;
    bool continued = false;  // a 100 Continue came first
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::size_t dataFrames = 0;  // DATA frames with a payload
    bool closed = false;
    std::uint32_t error = 0;  // the stream's close code
    // Request body.
    std::string upload;
    std::size_t sent = 0;
    bool hold = false;  // keep the stream open once the upload is sent

    std::string header(const std::string& name) const;
  };

  explicit H2Client(std::uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // Starts a request; with a body, hold keeps the stream open after it (a stalled upload).
  std::int32_t request(const std::string& method, const std::string& path,
                       std::vector<std::pair<std::string, std::string>> headers = {},
                       std::optional<std::string> body = std::nullopt, bool hold = false);
  void reset(std::int32_t id, std::uint32_t code = NGHTTP2_CANCEL);
  // Runs the connection until done() holds or the time is up; returns done().
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  bool finish(std::int32_t id, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return runUntil([&] { return response(id).closed; }, timeout);
  }
  Response& response(std::int32_t id) { return streams_[id]; }

  std::string alpn() const { return alpn_; }
  bool goaway() const { return goaway_; }
  bool disconnected() const { return disconnected_; }
  nghttp2_session* session() { return session_; }

 private:
  bool flush();
  void readAvailable();

  static int onHeader(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                      const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t, void*);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int onClose(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t readUpload(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t, std::uint32_t*,
                            nghttp2_data_source*, void*);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Response> streams_;
  std::string alpn_;
  bool goaway_ = false;
  bool disconnected_ = false;
};

}  // namespace nettest
