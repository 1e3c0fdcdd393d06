#include "engine/finder_serve.hpp"

#include "engine/store_files.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrane {

namespace {

// Records the first status and the body bytes written, and passes everything on.
class finderResponse : public net::ResponseWriter {
 public:
  explicit finderResponse(net::ResponseWriter& inner) : inner_(inner) {
    for (auto& [k, v] : inner.header().fields()) headers_.add(k, v);
  }
  net::awaitable<std::error_code> writeHead(int status) override {
    if (status_ != 0) co_return std::error_code{};
    status_ = status;
    inner_.header() = headers_;
    auto ec = co_await inner_.writeHead(status);
    if (ec) failed = true;
    co_return ec;
  }
  net::awaitable<std::error_code> write(std::string_view data) override {
    if (status_ == 0) co_await writeHead(200);
    auto ec = co_await inner_.write(data);
    if (ec) failed = true;
    else bytes += static_cast<std::int64_t>(data.size());
    co_return ec;
  }
  std::int64_t bytes = 0;
  bool failed = false;

 private:
  net::ResponseWriter& inner_;
};

std::optional<std::int64_t> promisedLength(const net::Headers& h) {
  auto v = h.find("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::string text(*v);
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace

net::awaitable<void> serveJournaled(finderJournal& journal, const webdav::Handler& handler,
                                    webdav::Values values, const std::string& owner,
                                    const std::string& deviceName, const std::string& path, net::Request& req,
                                    net::ResponseWriter& w) {
  auto op = std::make_shared<finderOp>();
  op->journal = &journal;
  op->entry.id = randomHex(16);
  op->entry.owner = owner;
  op->entry.deviceName = deviceName;
  op->entry.path = path;
  op->entry.method = req.method;
  op->entry.start = std::chrono::system_clock::now();
  values.set(op);
  finderResponse response(w);
  co_await handler.serve(req, response, std::move(values));

  finderEntry& row = op->entry;
  row.end = std::chrono::system_clock::now();
  row.status = response.status() ? response.status() : 200;
  auto promised = promisedLength(response.header());
  // Finder went away before the answer was complete. A client that closes its connection right
  // after a complete answer has not abandoned anything: its failed read must keep its row.
  bool complete = promised && *promised == response.bytes;
  bool gone = req.cancellation && req.cancellation->cancelled() && !complete;

  if (row.method == "GET") {
    if (op->readErr.load()) {
      row.status = 500;
      row.reason = "source";
    } else if (response.failed || gone) {
      journal.readAbandoned.fetch_add(1);
      co_return;
    } else if (row.status == 304 || row.status == 405 || row.status == 412 || row.status == 416) {
      co_return;
    } else if (row.status >= 400) {
      if (row.reason.empty()) row.reason = "http";
    } else if (!promised || *promised == response.bytes) {
      journal.readCompleted.fetch_add(1);
      if (row.status == 200) {
        auto start = row.start;
        co_await net::offload([&] { journal.resolveRead(owner, path, start); });
      }
      co_return;
    } else {
      row.status = 500;
      row.reason = "short";
    }
    journal.readFailures.fetch_add(1);
  } else {
    if (op->committed) {
      if (op->unchanged) co_return;
      row.status = 201;
    } else if (response.failed || gone || op->cutOff) {
      row.status = 500;
    }
  }
  auto saved = co_await net::offload([&] { return journal.finish(row); });
  if (!saved) std::fputs("Ostrane: cannot save Finder history\n", stderr);
}

}  // namespace ostrane
