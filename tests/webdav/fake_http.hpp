// In-memory requests and answers for driving the WebDAV handler without a server, and a fixture
// that serves a temporary folder through LocalFileSystem.
#pragma once

#include "local_fs.hpp"
#include "webdav/handler.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace webdav::testing {

// Hands out a fixed string in pieces, then ends either cleanly with 0 bytes or with
// bodyIncomplete, as when the peer goes away.
class FakeBody : public net::BodyReader {
 public:
  // piece must be above 0; otherwise read would return 0, which means the end, with data still
  // left.
  FakeBody(std::string data, std::size_t piece, bool breakAtEnd = false)
      : data_(std::move(data)), piece_(piece), breakAtEnd_(breakAtEnd) {}
  net::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<char> buf) override {
    if (pos_ == data_.size()) {
      if (breakAtEnd_) co_return std::unexpected(make_error_code(net::Errc::bodyIncomplete));
      co_return std::size_t{0};
    }
    // The smallest of the three limits wins: 2500 bytes with a piece of 1000 and a large buffer
    // arrive as 1000, 1000 and 500.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  // Stays false for a broken body even after its last byte has been handed out.
  bool finished() const override { return pos_ == data_.size() && !breakAtEnd_; }

 private:
  std::string data_;
  std::size_t piece_;
  bool breakAtEnd_;
  std::size_t pos_ = 0;
};

class FakeWriter : public net::ResponseWriter {
 public:
  net::awaitable<std::error_code> writeHead(int status) override {
    // Status 0 means no head yet. The first status is kept, while heads counts further calls too,
    // so a repeated head can be noticed.
    if (status_ == 0) status_ = status;
    ++heads;
    co_return std::error_code{};
  }
  net::awaitable<std::error_code> write(std::string_view data) override {
    // Body data without a head implies status 200.
    if (status_ == 0) co_await writeHead(200);
    ++writes;
    body += data;
    co_return std::error_code{};
  }
  std::string body;
  int heads = 0;
  int writes = 0;
};

struct Answer {
  int status = 0;
  net::Headers headers;
  std::string body;
  int writes = 0;
  std::string header(std::string_view name) const { return std::string(headers.get(name)); }
};

struct Call {
  std::string method;
  std::string path;  // as sent (percent-encoded)
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  bool brokenBody = false;  // the peer goes away after the body
};

// Shared by the Host header that run sets and by tests that build absolute Destination URLs.
inline std::string kHost = "127.0.0.1:8080";

// Runs one request through a handler on a private io_context.
inline Answer run(const Handler& handler, const Call& call, const Values& values = {}) {
  boost::asio::io_context io;
  net::Request req;
  req.method = call.method;
  req.rawPath = call.path;
  req.target = call.path;
  req.path = call.path;
  req.headers.set("Host", kHost);
  for (auto& [k, v] : call.headers) req.headers.add(k, v);
  FakeBody body(call.body, 1000, call.brokenBody);
  // A PUT gets a reader and a length even when empty, so a zero-byte upload differs from a request
  // without a body.
  if (!call.body.empty() || call.method == "PUT") {
    req.contentLength = call.body.size();
    req.body = &body;
  }
  net::Cancellation cancel;
  // The request holds plain pointers to body and cancel; both are locals that outlive io.run
  // below.
  req.cancellation = &cancel;
  FakeWriter w;
  // Keeps io.run from returning while the handler is suspended with nothing queued on io. The
  // completion callback releases it, so a handler that never finishes blocks here.
  auto guard = boost::asio::make_work_guard(io);
  std::exception_ptr failure;
  boost::asio::co_spawn(io, handler.serve(req, w, values), [&](std::exception_ptr e) {
    failure = e;
    guard.reset();
  });
  io.run();
  // An exception from the handler is carried out of the callback and thrown again here, in the
  // calling test.
  if (failure) std::rethrow_exception(failure);
  return Answer{w.status(), w.header(), w.body, w.writes};
}

// A handler over a fresh temporary folder, served under a prefix.
class DavFixture : public ::testing::Test {
 protected:
  // The prefix is in decoded form; requests spell it "/Pixel%208".
  explicit DavFixture(std::string prefix = "/Pixel 8") : prefix_(std::move(prefix)) {}

  void SetUp() override {
    namespace fs = std::filesystem;
    // mkdtemp replaces the X's in place, so this string must be writable and afterwards holds the
    // real folder name.
    std::string tmpl = (fs::temp_directory_path() / "webdav-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directory(root_);
    auto opened = LocalFileSystem::open(root_.string());
    ASSERT_TRUE(opened.has_value());
    fs_ = *opened;
    // Locks read the time from now_, which stands still unless a test changes it, so expiry can be
    // tested without waiting.
    locks_ = std::make_shared<LockSystem>([this] { return now_; });
    Options o;
    o.prefix = prefix_;
    o.fileSystem = fs_;
    o.locks = locks_;
    handler_ = std::make_unique<Handler>(o);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  Answer call(Call c) { return run(*handler_, c); }
  Answer call(std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    return run(*handler_, Call{std::move(method), std::move(path), std::move(headers), std::move(body)});
  }

  // Paths relative to the served root folder.
  void writeFile(const std::string& rel, const std::string& content) {
    // The parent folder must already exist. The temporary stream closes at the end of the
    // statement, so the content is on disk before the next request.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  // A missing file reads as an empty string; use exists to tell the two apart.
  std::string readFile(const std::string& rel) {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool exists(const std::string& rel) {
    // Looks at the link itself, so a link whose target is gone still counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(root_ / rel));
  }
  void makeDir(const std::string& rel) { std::filesystem::create_directories(root_ / rel); }

  std::string prefix_;
  std::filesystem::path base_, root_;
  std::shared_ptr<LocalFileSystem> fs_;
  std::shared_ptr<LockSystem> locks_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::unique_ptr<Handler> handler_;
};

}  // namespace webdav::testing
