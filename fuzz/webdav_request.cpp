// One WebDAV request through the handler over a local folder: the method, path, headers (If,
// Range, If-Range, Destination, Depth, Overwrite, Timeout, Lock-Token, ...) and XML body all come
// from the input. Input form: a method index byte, then "<path>\n", header lines "Name: value\n",
// an empty line, and the body.
#include "local_fs.hpp"
#include "webdav/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

class Body : public net::BodyReader {
 public:
  explicit Body(std::string_view data) : data_(data) {}
  net::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<char> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  bool finished() const override { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

class Writer : public net::ResponseWriter {
 public:
  net::awaitable<std::error_code> writeHead(int status) override {
    if (status_ == 0) status_ = status;
    co_return std::error_code{};
  }
  net::awaitable<std::error_code> write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    bytes += data.size();
    co_return std::error_code{};
  }
  std::size_t bytes = 0;
};

// A folder of its own for this process; removed at exit.
const std::string& folder() {
  // Never destroyed: the removal at exit still needs the name.
  static const std::string* path = [] {
    char tmpl[] = "/tmp/ostrane-fuzz-dav-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    auto* p = new std::string(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    return p;
  }();
  return *path;
}

// A fresh handler, lock table and tree for every input, so that an input alone reproduces.
webdav::Handler freshHandler() {
  std::error_code ec;
  std::filesystem::remove_all(folder(), ec);
  std::filesystem::create_directories(folder() + "/d", ec);
  { std::ofstream(folder() + "/a.txt") << "hello"; }
  const int fd = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) std::abort();
  webdav::Options o;
  o.prefix = "/Pixel 8";
  o.fileSystem = std::make_shared<webdav::testing::LocalFileSystem>(fd);
  o.locks = std::make_shared<webdav::LockSystem>();
  return webdav::Handler(std::move(o));
}

constexpr const char* methods[] = {"GET",  "HEAD", "PUT",    "DELETE",   "MKCOL",     "COPY",
                                   "MOVE", "LOCK", "UNLOCK", "PROPFIND", "PROPPATCH", "OPTIONS"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  net::Request req;
  req.method = methods[data[0] % std::size(methods)];
  auto line = [&in]() -> std::optional<std::string_view> {
    auto end = in.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    auto l = in.substr(0, end);
    in.remove_prefix(end + 1);
    return l;
  };
  auto path = line();
  if (!path) return 0;
  req.rawPath = req.target = std::string(*path);
  auto decoded = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
          std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  req.path = decoded(*path);
  req.headers.set("Host", "127.0.0.1:8080");
  while (auto l = line()) {
    if (l->empty()) break;
    auto colon = l->find(':');
    if (colon == std::string_view::npos) continue;
    auto value = l->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.add(std::string(l->substr(0, colon)), std::string(value));
  }
  Body body(in);
  if (!in.empty() || req.method == "PUT") {
    req.contentLength = in.size();
    req.body = &body;
  }
  req.bodyLimit = 1 << 20;
  net::Cancellation cancel;
  req.cancellation = &cancel;
  Writer w;
  const webdav::Handler handler = freshHandler();
  boost::asio::io_context io;
  boost::asio::co_spawn(io, handler.serve(req, w), boost::asio::detached);
  io.run();
  return 0;
}
