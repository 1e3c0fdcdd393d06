#include "engine/run.hpp"

#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/json.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"
#include "engine/tls_identity.hpp"

#include <net/server.hpp>
#include <net/tls.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

namespace ostrane {

namespace {

// The first value delivered ends the run; later deliveries never block.
class endQueue {
 public:
  void deliver(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    if (values_.size() < 4) values_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::optional<Error> wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !values_.empty(); });
    return values_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Error>> values_;
};

class cleanups {
 public:
  void file(std::function<void()> fn) { actions_.push_back(std::move(fn)); }
  ~cleanups() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> actions_;
};

constexpr std::chrono::seconds seconds(long s) { return std::chrono::seconds(s); }

// What a run that did not end cleanly left in the root: its spool folders and the temporary files
// of durable writes. Only the holder of engine.lock may call this; links are removed, never
// followed. Best effort: a leftover that stays does no harm.
void removeLeftovers(const std::string& root) {
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return;
  std::vector<std::string> names;
  while (auto* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.starts_with(".finder-spool-") || name.starts_with(".writing-")) names.emplace_back(name);
  }
  ::closedir(dir);
  for (const auto& name : names) {
    std::error_code ec;
    std::filesystem::remove_all(root + "/" + name, ec);
  }
}

}  // namespace

Status run(const std::string& root, const std::string& inbox, const std::string& listen) {
  // 1. The store: folders and devices.json.
  auto opened = store::open(root, inbox);
  if (!opened) return fail(opened.error());
  // The store, the I/O context and the application are never destroyed: the process ends right
  // after run returns while connection tasks may still hold them.
  store* st = opened->release();
  auto& io = *new boost::asio::io_context;
  application* appPtr = nullptr;
  // Ctrl-C and SIGTERM end the run like the end of standard input, so the clean-ups below still run.
  // Caught from here on: one that comes during start-up waits until the run is under way.
  auto& stopSignals = *new boost::asio::signal_set(io, SIGINT, SIGTERM);

  cleanups cleanup;

  // 2. The single-instance lock.
  std::string lockPath = root + "/engine.lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(sysError("open " + lockPath, errno));
  cleanup.file([lockFd] { ::close(lockFd); });
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) return fail(makeError("另一岚舟进程正在运行"));
  removeLeftovers(root);
  st->removeTaskTemporaries();

  // 3. TLS identity.
  auto identity = loadIdentity(root);
  if (!identity) return fail(identity.error());
  // Both listeners' TLS contexts are built now: a certificate that is damaged or does not match
  // its key fails start-up before anything is printed.
  std::vector<std::string> alpn{"h2", "http/1.1"};
  auto phoneTls = net::makeTlsContext(identity->cert, identity->key, alpn);
  if (!phoneTls) return fail(makeError(phoneTls.error()));
  auto usbTls = net::makeTlsContext(identity->cert, identity->key, alpn);
  if (!usbTls) return fail(makeError(usbTls.error()));

  // 4-6. The three listeners (kept alive to the end of the process, like the I/O context).
  auto phoneOpened = net::Listener::openAddress(io, listen);
  if (!phoneOpened) return fail(makeError(phoneOpened.error()));
  net::Listener* phone = phoneOpened->release();
  cleanup.file([phone] { phone->close(); });
  auto adminOpened = net::Listener::open(io, "127.0.0.1", 0);
  if (!adminOpened) return fail(makeError(adminOpened.error()));
  net::Listener* admin = adminOpened->release();
  cleanup.file([admin] { admin->close(); });
  auto usbOpened = net::Listener::open(io, "127.0.0.1", 0);
  if (!usbOpened) return fail(makeError(usbOpened.error()));
  net::Listener* usb = usbOpened->release();
  cleanup.file([usb] { usb->close(); });

  // 7. The admin token and the application.
  std::string adminToken = randomHex(32);

  // 8. The spool folder for staged Finder writes.
  std::string spool = root + "/.finder-spool-" + randomHex(8);
  if (::mkdir(spool.c_str(), 0700) != 0) return fail(sysError("mkdir " + spool, errno));
  cleanup.file([spool] {
    std::error_code ec;
    std::filesystem::remove_all(spool, ec);
  });
  appPtr = new application(*st, adminToken, spool);
  application& app = *appPtr;
  app.io = &io;

  // 9-10. Staging preference and journal belong to the drive hub; closing it ends every session.
  if (auto loaded = app.cache.load(root); !loaded) return fail(loaded.error());
  auto journal = finderJournal::open(root);
  if (!journal) return fail(journal.error());
  app.journal = std::move(*journal);
  cleanup.file([appPtr] { appPtr->drive.close(); });

  // 11. The start-up line.
  jsonWriter line;
  line.beginObject()
      .key("adminPort")
      .unsignedNumber(admin->port())
      .key("adminToken")
      .string(adminToken)
      .key("pin")
      .string(identity->pin())
      .key("port")
      .unsignedNumber(phone->port())
      .key("usbPort")
      .unsignedNumber(usb->port())
      .endObject();
  std::string text = line.finish();
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    return fail(sysError("write start-up line", errno));

  // 12. The run's end.
  auto ends = std::make_shared<endQueue>();
  auto deliverServer = [ends](std::exception_ptr ep, std::string err) {
    if (ep) err = "server failed";
    ends->deliver(makeError(err.empty() ? "http: Server closed" : err));
  };

  // 13-17. Routers and servers. The routers, like the store, outlive run: a connection that does
  // not end in time at the end may still be in one when run returns.
  const auto& adminRoutes = *new net::Router(adminRouter(app));
  const auto& phoneRoutes = *new net::Router(phoneRouter(app));
  net::ServerOptions adminOpts;
  adminOpts.headerTimeout = seconds(5);
  adminOpts.idleTimeout = seconds(60);
  adminOpts.headerLimit = 1 << 20;
  boost::asio::co_spawn(io, admin->serve(adminWrapper(adminToken, adminRoutes.handler()), adminOpts),
                        deliverServer);

  auto phoneHandler = phoneWrapper(phoneRoutes.handler());
  net::ServerOptions phoneOpts;
  phoneOpts.headerTimeout = seconds(5);
  phoneOpts.requestTimeout = seconds(45);
  phoneOpts.writeTimeout = seconds(900);
  phoneOpts.idleTimeout = seconds(35);
  phoneOpts.headerLimit = 8192;
  phoneOpts.bodyLimit = 8388608;
  phoneOpts.tls = *phoneTls;

  net::ServerOptions usbOpts = phoneOpts;
  usbOpts.tls = *usbTls;
  usbOpts.marks[std::string(usbTransportKey)] = "1";
  boost::asio::co_spawn(io, phone->serve(phoneHandler, phoneOpts), deliverServer);
  boost::asio::co_spawn(io, usb->serve(phoneHandler, usbOpts), deliverServer);

  stopSignals.async_wait([ends](const boost::system::error_code& ec, int) {
    if (!ec) ends->deliver(std::nullopt);
  });

  // 18. The lifeline: standard input until its end.
  std::thread([ends] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ends->deliver(std::nullopt);
  }).detach();

  // These threads only accept; each connection runs on a thread of its own I/O context.
  unsigned threads = 2;
  auto work = boost::asio::make_work_guard(io);
  for (unsigned i = 0; i < threads; ++i) std::thread([&io] { io.run(); }).detach();

  // 19. The first value ends the run. The listeners close first and every connection ends before
  // the clean-ups take away what their handlers use; a connection still busy after a while (a
  // long disk operation) is left to the process's end.
  auto end = ends->wait();
  for (auto* listener : {phone, admin, usb}) listener->close();
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  bool drained = true;
  for (auto* listener : {phone, admin, usb}) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    drained = listener->waitClosed(std::max(left, std::chrono::milliseconds(0))) && drained;
  }
  st->dropPreparedSaves();  // records written ahead for confirmations that will not come now
  // With a save perhaps still under way, its temporary file is left to the next start.
  if (drained) st->removeTaskTemporaries();
  if (end) return fail(*end);
  return {};
}

}  // namespace ostrane
