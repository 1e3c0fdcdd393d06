#include "engine/drive_mount.hpp"

#include "engine/application.hpp"
#include "engine/drive_fs.hpp"
#include "engine/drive_paths.hpp"
#include "engine/finder_serve.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"

#include <net/router.hpp>
#include <webdav/paths.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

namespace ostrane {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The path below the mount's prefix ("/" for the prefix itself), or the whole path when it
// does not begin with the prefix.
std::string belowPrefix(std::string_view path, std::string_view prefix) {
  if (path == prefix) return "/";
  if (startsWith(path, prefix) && path.size() > prefix.size() && path[prefix.size()] == '/')
    return std::string(path.substr(prefix.size()));
  return std::string(path);
}

// The decoded path of a Destination header (an absolute URL or a path); nullopt when it does not
// parse.
std::optional<std::string> destinationPath(std::string_view value) {
  std::string_view raw = value;
  if (auto scheme = raw.find("://"); scheme != std::string_view::npos) {
    auto slash = raw.find('/', scheme + 3);
    raw = slash == std::string_view::npos ? std::string_view("/") : raw.substr(slash);
  }
  if (auto cut = raw.find_first_of("?#"); cut != std::string_view::npos) raw = raw.substr(0, cut);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 2 >= raw.size() || !std::isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(raw[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

net::awaitable<void> bare(net::ResponseWriter& w, int status) { co_await w.send(status, {}); }

using namespace boost::asio::experimental::awaitable_operators;

// A request that counts as unanswered with its mount server until its answer's head is on its
// way, or, once the server is closing, until its whole answer is.
class pendingAnswer {
 public:
  explicit pendingAnswer(driveMount& mount) : mount_(mount) { mount_.answering(); }
  ~pendingAnswer() { release(); }
  pendingAnswer(const pendingAnswer&) = delete;
  pendingAnswer& operator=(const pendingAnswer&) = delete;
  void release() {
    if (!released_) mount_.answered();
    released_ = true;
  }
  bool closing() const { return mount_.closed(); }

 private:
  driveMount& mount_;
  bool released_ = false;
};

// Passes the answer on, but cuts the connection off when the client takes nothing of it for too
// long: a reader that stopped reading would otherwise hold its read's pieces for good. Waiting
// for the phone does not count; only a write the client does not take.
class stalledReaderCut : public net::ResponseWriter {
 public:
  stalledReaderCut(net::ResponseWriter& inner, std::chrono::milliseconds limit, pendingAnswer& pending,
                   answerWrites& writes)
      : inner_(inner), limit_(limit), pending_(pending), writes_(writes) {
    for (auto& [k, v] : inner.header().fields()) headers_.add(k, v);
  }
  net::awaitable<std::error_code> writeHead(int status) override {
    if (status_ != 0) co_return std::error_code{};
    status_ = status;
    inner_.header() = headers_;
    // An answer given while the server closes is the connection's last; the server waits for
    // all of it. One already under way when the session ended is cut off with the connection.
    bool closing = pending_.closing();
    if (closing) inner_.header().set("Connection", "close");
    auto ec = co_await bounded(inner_.writeHead(status));
    if (!closing) pending_.release();
    co_return ec;
  }
  net::awaitable<std::error_code> write(std::string_view data) override {
    if (status_ == 0) {
      if (auto ec = co_await writeHead(200)) co_return ec;
    }
    // In parts, so that only a client that takes (next to) nothing runs out of time, never a slow
    // one in the middle of a large piece.
    do {
      auto part = data.substr(0, std::min(data.size(), partSize));
      if (auto ec = co_await bounded(inner_.write(part))) co_return ec;
      data.remove_prefix(part.size());
    } while (!data.empty());
    co_return std::error_code{};
  }

 private:
  // A write that has not ended when the limit runs out, or that the server's open writes cut
  // off, is cancelled, which breaks the connection.
  net::awaitable<std::error_code> bounded(net::awaitable<std::error_code> step) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, limit_);
    openWrite open(writes_, [ex, weak = std::weak_ptr<boost::asio::steady_timer>(timer)] {
      boost::asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    auto done =
        co_await (std::move(step) || timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (done.index() == 0) co_return std::get<0>(done);
    co_return net::make_error_code(net::Errc::connectionClosed);
  }

  struct openWrite {
    openWrite(answerWrites& w, std::function<void()> cut) : writes(w), ticket(w.enter(std::move(cut))) {}
    ~openWrite() { writes.leave(ticket); }
    openWrite(const openWrite&) = delete;
    openWrite& operator=(const openWrite&) = delete;
    answerWrites& writes;
    std::uint64_t ticket;
  };

  static constexpr std::size_t partSize = 64 * 1024;
  net::ResponseWriter& inner_;
  std::chrono::milliseconds limit_;
  pendingAnswer& pending_;
  answerWrites& writes_;
};

net::awaitable<void> serveShared(std::shared_ptr<driveMount> mount, std::chrono::milliseconds stalled,
                                 net::Request& req, net::ResponseWriter& w) {
  pendingAnswer pending(*mount);
  stalledReaderCut cut(w, stalled, pending, mount->writes());
  co_await mount->serve(req, cut);
}

net::awaitable<void> acceptLoop(std::shared_ptr<net::Listener> listener, net::Handler handler,
                                net::ServerOptions options) {
  co_await listener->serve(std::move(handler), std::move(options));
}

}  // namespace

std::string mountPathName(std::string_view name) { return webdav::encodeSegment(name); }

std::optional<std::pair<std::string, std::string>> basicCredentials(std::string_view header) {
  if (header.size() < 6 || !net::iequals(header.substr(0, 6), "Basic ")) return std::nullopt;
  auto decoded = base64Decode(header.substr(6));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

std::uint64_t answerWrites::enter(std::function<void()> cut) {
  std::function<void()> oldest;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    ticket = next_++;
    open_.emplace(ticket, std::move(cut));
    if (open_.size() > limit_) {
      auto it = open_.begin();
      oldest = std::move(it->second);
      open_.erase(it);
    }
  }
  if (oldest) oldest();
  return ticket;
}

void answerWrites::leave(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  open_.erase(ticket);
}

void driveMount::close() {
  if (closed_.exchange(true) || !listener_) return;
  if (unanswered_.load() == 0) {
    listener_->close();
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, closeGrace);
  timer->async_wait([timer, listener = listener_](const boost::system::error_code&) { listener->close(); });
}

void driveMount::answered() {
  if (--unanswered_ == 0 && closed_.load() && listener_) listener_->close();
}

void driveMount::writeJson(jsonWriter& w) const {
  w.beginObject().key("url").string(url_).key("password").string(password_).endObject();
}

net::awaitable<void> driveMount::serve(net::Request& req, net::ResponseWriter& w) {
  // A connection that outlived its session: ask the client to go.
  if (closed_.load()) {
    w.header().set("Connection", "close");
    co_await net::notFound(w);
    co_return;
  }
  // 1-2. Only this server's own address and the device's folder.
  if (req.headers.get("Host") != address_ || (req.path != prefix_ && !startsWith(req.path, prefix_ + "/"))) {
    co_await net::notFound(w);
    co_return;
  }
  // 3. Basic credentials: the fixed user and this mount's password.
  auto credentials = basicCredentials(req.headers.get("Authorization"));
  bool user = credentials && credentials->first == "ostrane";
  bool password = credentials && sameSecret(credentials->second, password_);
  if (!(user && password)) {
    w.header().set("WWW-Authenticate", "Basic realm=\"Ostrane\"");
    co_await bare(w, 401);
    co_return;
  }
  const std::string& m = req.method;
  // Phone paths are text: bytes that are not UTF-8 would reach the phone replaced, so two URLs
  // would name one file.
  if (!validUtf8(req.path)) {
    co_await bare(w, 400);
    co_return;
  }
  // 4. A read-only session only reads.
  if (!writable_ && m != "GET" && m != "HEAD" && m != "OPTIONS" && m != "PROPFIND") {
    co_await bare(w, 403);
    co_return;
  }
  webdav::Values values;
  if (m == "PUT") values.set(std::make_shared<driveBody>());
  if (m == "GET" || m == "HEAD") {
    auto validation = std::make_shared<driveReadValidation>();
    validation->validators = validators_;
    values.set(validation);
  }
  // A HEAD never reads content to find a type.
  if (m == "HEAD") w.header().set("Content-Type", driveMIME(req.path));
  if (m == "PROPFIND") values.set(std::make_shared<driveMetadata>());
  if (m == "MOVE") {
    auto to = destinationPath(req.headers.get("Destination"));
    if (to && !validUtf8(*to)) {
      co_await bare(w, 400);
      co_return;
    }
    if (!to || macMetadata(belowPrefix(req.path, prefix_)) || macMetadata(belowPrefix(*to, prefix_))) {
      co_await bare(w, 403);
      co_return;
    }
  }
  if (m == "COPY") {
    co_await bare(w, 405);
    co_return;
  }
  if ((m == "GET" || m == "PUT") && journal_) {
    auto path = drivePath(belowPrefix(req.path, prefix_));
    if (path && *path != "/" && !macMetadata(*path)) {
      co_await serveJournaled(*journal_, *handler_, std::move(values), owner_, name_, *path, req, w);
      co_return;
    }
  }
  co_await handler_->serve(req, w, std::move(values));
}

std::expected<std::shared_ptr<driveMount>, mountFailure> newMount(const mountSetup& setup,
                                                                  std::shared_ptr<driveSession> session,
                                                                  const std::string& deviceName,
                                                                  const std::string& deviceId) {
  if (!validName(deviceName)) return std::unexpected(mountFailure::badName);
  auto opened = net::Listener::open(setup.io, "127.0.0.1", 0);
  if (!opened) return std::unexpected(mountFailure::listen);
  std::shared_ptr<net::Listener> listener = std::move(*opened);
  if (setup.avoidPort != 0 && listener->port() == setup.avoidPort) {
    // The system handed back the replaced mount's port; a client still holding the old URL and
    // password must not reach the new server. The first listener stays open meanwhile, so the
    // second gets another port.
    auto again = net::Listener::open(setup.io, "127.0.0.1", 0);
    listener.reset();  // never served, so destroying it is enough
    if (!again) return std::unexpected(mountFailure::listen);
    listener = std::move(*again);
  }
  auto mount = std::make_shared<driveMount>();
  mount->journal_ = setup.journal;
  mount->owner_ = deviceId;
  mount->name_ = deviceName;
  mount->prefix_ = "/" + deviceName;
  mount->port_ = listener->port();
  mount->address_ = "127.0.0.1:" + std::to_string(mount->port_);
  mount->url_ = "http://" + mount->address_ + "/" + mountPathName(deviceName) + "/";
  mount->password_ = randomHex(32);
  mount->writable_ = session->writable;
  webdav::Options options;
  options.prefix = mount->prefix_;
  options.fileSystem = std::make_shared<driveFS>(setup.hub, session, setup.cache);
  options.locks = std::make_shared<webdav::LockSystem>();
  options.readPiece = driveReadPiece;
  mount->handler_ = std::make_unique<webdav::Handler>(std::move(options));
  mount->listener_ = listener;
  mount->executor_ = setup.io.get_executor();

  net::ServerOptions server;
  server.headerTimeout = std::chrono::seconds(5);
  server.idleTimeout = std::chrono::seconds(45);
  server.headerLimit = 16384;
  net::Handler handler = [mount, stalled = setup.hub.timings().stalledReader](net::Request& req,
                                                                              net::ResponseWriter& w) {
    return serveShared(mount, stalled, req, w);
  };
  boost::asio::co_spawn(setup.io, acceptLoop(listener, std::move(handler), std::move(server)),
                        boost::asio::detached);
  return mount;
}

// --- admin routes -------------------------------------------------------------------------

namespace {

// The port each device's last mount used, so its next mount never takes it again.
struct mountPorts {
  std::mutex mu;
  std::map<std::string, std::uint16_t> last;
};

constexpr std::string_view driveUnavailableText = "请在 Android 岚舟中允许访问手机存储，并保持连接。";

}  // namespace

void driveAdmin(net::Router& r, application& app) {
  auto ports = std::make_shared<mountPorts>();

  r.handle("GET", "/admin/drive-changes", [&app](Request&, ResponseWriter& w) -> awaitable<void> {
    jsonWriter j;
    j.beginObject();
    for (auto& [id, revision] : app.drive.changes()) j.key(id).unsignedNumber(revision);
    j.endObject();
    co_await jsonResponse(w, 200, j);
  });

  r.handle("POST", "/admin/drive/{id}", [&app, ports](Request& req, ResponseWriter& w) -> awaitable<void> {
    std::string id(req.param("id"));
    auto name = app.st.deviceName(id);  // the device table's lock is released on return
    if (!name) {
      co_await fail(w, errNotFound);
      co_return;
    }
    std::optional<mountFailure> failure;
    std::uint16_t avoid = 0;
    {
      std::lock_guard lock(ports->mu);
      if (auto it = ports->last.find(id); it != ports->last.end()) avoid = it->second;
    }
    driveHub::mountStarter start = [&](const std::shared_ptr<driveSession>& s)
        -> std::expected<std::shared_ptr<driveMountHandle>, std::string> {
      if (!app.io) {
        failure = mountFailure::listen;
        return std::unexpected(std::string("no I/O context"));
      }
      mountSetup setup{*app.io, app.drive, app.cache, app.journal.get(), avoid};
      auto made = newMount(setup, s, *name, id);
      if (!made) {
        failure = made.error();
        return std::unexpected(std::string("mount"));
      }
      return std::shared_ptr<driveMountHandle>(*made);
    };
    auto mounted = app.drive.mount(id, start);
    if (!mounted) {
      if (failure == mountFailure::badName) co_await fail(w, errInvalid);
      else co_await fail(w, makeError("listen tcp 127.0.0.1:0 for the drive of " + id));
      co_return;
    }
    auto mount = std::dynamic_pointer_cast<driveMount>(*mounted);
    if (!mount) {
      co_await errorResponse(w, 409, driveUnavailableText);
      co_return;
    }
    {
      std::lock_guard lock(ports->mu);
      ports->last[id] = mount->port();
    }
    jsonWriter j;
    mount->writeJson(j);
    co_await jsonResponse(w, 200, j);
  });
}

}  // namespace ostrane
