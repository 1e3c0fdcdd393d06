// A cut-down engine for the drive's end-to-end tests: the real phone and admin routers on
// loopback listeners (phone over TLS), plus a requester that sends drive jobs through the hub on
// the test's command. Finder's side does not exist yet, so this stands in for it.
//
//   drive_probe --root DIR [--timings "poll=2000,attempt=1000"]
// prints the engine's start-up line, then reads one JSON request per line on standard input:
//   {"tag": 1, "device": id, "op": "stat", "path": "/a", "to", "offset", "size", "total",
//    "sha256", "inspect", "payload": "/local/file", "cancelAfterMs": n}
// and answers each on standard output, in the order they finish:
//   {"tag": 1, "ok": true, "body": base64} or {"tag": 1, "error": "missing" | "timeout" | ...}
// It exits when standard input ends.
#include "engine/application.hpp"
#include "engine/http_conventions.hpp"
#include "engine/store_files.hpp"
#include "engine/tls_identity.hpp"

#include <net/server.hpp>
#include <net/tls.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <iostream>
#include <thread>

using namespace ostrane;
namespace asio = boost::asio;

namespace {

std::mutex outMu;

void answer(std::int64_t tag, const driveAnswer& a) {
  jsonWriter j;
  j.beginObject().key("tag").number(tag);
  if (a) {
    j.key("ok").boolean(true).key("body").string(base64Encode(*a));
  } else {
    const char* names[] = {"exists", "missing", "permission", "phone", "timeout", "canceled"};
    j.key("error").string(names[static_cast<int>(a.error())]);
  }
  j.endObject();
  std::lock_guard lock(outMu);
  std::cout << j.finish() << std::flush;
}

net::awaitable<void> request(application& app, nlohmann::json r) {
  auto tag = r.value("tag", std::int64_t{0});
  driveCommand c;
  c.op = r.value("op", "");
  c.path = r.value("path", "");
  c.to = r.value("to", "");
  c.offset = r.value("offset", std::int64_t{0});
  c.size = r.value("size", std::int64_t{0});
  c.total = r.value("total", std::int64_t{0});
  c.digest = r.value("sha256", "");
  c.inspect = r.value("inspect", false);
  auto s = app.drive.sessionOf(r.value("device", ""));
  if (!s) {
    answer(tag, std::unexpected(driveFailure::permission));
    co_return;
  }
  std::shared_ptr<drivePayload> payload;
  if (auto p = r.value("payload", ""); !p.empty()) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "probe: cannot open " << p << "\n";
      answer(tag, std::unexpected(driveFailure::phone));
      co_return;
    }
    payload = std::make_shared<drivePayload>(fd);
  }
  auto cancel = std::make_shared<net::Cancellation>();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<asio::steady_timer> timer;
  if (auto ms = r.value("cancelAfterMs", 0); ms > 0) {
    timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(ms));
    timer->async_wait([cancel](boost::system::error_code ec) {
      if (!ec) cancel->cancel();
    });
  }
  driveContext ctx{steadyTime::max(), cancel.get()};
  auto a = co_await app.drive.ask(s, ctx, payload, c);
  if (timer) timer->cancel();
  answer(tag, a);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, timings;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--root") root = argv[i + 1];
    else if (a == "--timings") timings = argv[i + 1];
  }
  if (root.empty()) {
    std::cerr << "usage: drive_probe --root DIR [--timings LIST]\n";
    return 2;
  }
  auto st = store::open(root, root + "/inbox");
  if (!st) {
    std::cerr << st.error().text << "\n";
    return 1;
  }
  auto identity = loadIdentity(root);
  if (!identity) {
    std::cerr << identity.error().text << "\n";
    return 1;
  }
  std::string spool = root + "/.finder-spool-probe";
  ::mkdir(spool.c_str(), 0700);
  std::string adminToken = randomHex(32);
  auto* app = new application(**st, adminToken, spool);
  auto journal = finderJournal::open(root);
  if (!journal) {
    std::cerr << journal.error().text << "\n";
    return 1;
  }
  app->journal = std::move(*journal);
  auto t = app->drive.timings();
  t.apply(timings);
  app->drive.setTimings(t);

  auto& io = *new asio::io_context;
  app->io = &io;
  auto phone = net::Listener::open(io, "127.0.0.1", 0);
  auto admin = net::Listener::open(io, "127.0.0.1", 0);
  if (!phone || !admin) {
    std::cerr << "probe: cannot listen\n";
    return 1;
  }
  auto* adminRoutes = new net::Router(adminRouter(*app));
  auto* phoneRoutes = new net::Router(phoneRouter(*app));
  net::ServerOptions phoneOpts;
  phoneOpts.requestTimeout = std::chrono::seconds(45);
  phoneOpts.writeTimeout = std::chrono::seconds(900);
  phoneOpts.idleTimeout = std::chrono::seconds(35);
  phoneOpts.headerLimit = 8192;
  phoneOpts.bodyLimit = 8388608;
  auto tls = net::makeTlsContext(identity->cert, identity->key, {"h2", "http/1.1"});
  if (!tls) {
    std::cerr << tls.error() << "\n";
    return 1;
  }
  phoneOpts.tls = *tls;
  asio::co_spawn(io, (*admin)->serve(adminWrapper(adminToken, adminRoutes->handler()), {}), asio::detached);
  asio::co_spawn(io, (*phone)->serve(phoneWrapper(phoneRoutes->handler()), phoneOpts), asio::detached);

  jsonWriter line;
  line.beginObject()
      .key("adminPort")
      .unsignedNumber((*admin)->port())
      .key("adminToken")
      .string(adminToken)
      .key("pin")
      .string(identity->pin())
      .key("port")
      .unsignedNumber((*phone)->port())
      .key("usbPort")
      .unsignedNumber(0)
      .endObject();
  std::cout << line.finish() << std::flush;

  auto work = asio::make_work_guard(io);
  for (int i = 0; i < 4; ++i) std::thread([&io] { io.run(); }).detach();

  std::string text;
  while (std::getline(std::cin, text)) {
    auto r = parseOne(text);
    if (!r || !r->is_object()) {
      std::cerr << "probe: bad request line\n";
      continue;
    }
    asio::co_spawn(asio::make_strand(io), request(*app, std::move(*r)), asio::detached);
  }
  app->drive.close();
  std::quick_exit(0);
}
