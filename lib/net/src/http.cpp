// Request/response helpers shared by the HTTP/1.1 and HTTP/2 sessions.
#include "net/http.hpp"

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <thread>

namespace net {

// Backs header lookup, request queries, body reading, cancellation and answers for both kinds of
// session. Header fields stay in one list searched without regard to ASCII case, and the string
// views handed out point into that stored text, so changing the fields can invalidate them. Body
// reads narrow the request's limit first and then pull from its body reader until the end or an
// error. Cancellation keeps its callbacks behind a mutex in shared state, while blocking work goes
// to a thread pool shared by the process.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// An absent field and one with an empty value look the same here; find() tells them apart.
std::string_view Headers::get(std::string_view name) const { return find(name).value_or(""); }

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (auto& [k, v] : fields_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

void Headers::set(std::string name, std::string value) {
  // Every field of that name goes, duplicates included, so one remains and it moves to the end of
  // the list.
  erase(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return iequals(f.first, name); });
}

namespace {
class NetCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "net"; }
  std::string message(int e) const override {
    switch (static_cast<Errc>(e)) {
      case Errc::bodyTooLarge: return "request body too large";
      case Errc::bodyIncomplete: return "request body incomplete";
      case Errc::connectionClosed: return "connection closed";
    }
    return "unknown";
  }
};
}  // namespace

const std::error_category& category() {
  // Error categories compare by address, so all codes must share this one instance.
  static NetCategory c;
  return c;
}
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), category()}; }

struct Cancellation::State {
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

Cancellation::Cancellation() : state_(std::make_shared<State>()) {}
Cancellation::~Cancellation() = default;

bool Cancellation::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

// If cancellation has already happened, fn runs at once on the calling thread and the registration
// returned is inert. Otherwise the callback stays stored only as long as the registration lives,
// so the caller must hold on to it.
std::unique_ptr<Cancellation::Registration> Cancellation::onCancel(std::function<void()> fn) {
  std::unique_lock lock(state_->mu);
  if (state_->cancelled) {
    // The mutex is not recursive: fn may call cancelled() or onCancel(), which would deadlock with
    // the lock held.
    lock.unlock();
    fn();
    return std::make_unique<Registration>(std::weak_ptr<State>{}, 0);
  }
  auto id = state_->next++;
  state_->callbacks.emplace(id, std::move(fn));
  return std::make_unique<Registration>(state_, id);
}

// The first call takes all callbacks out under the lock and runs them after releasing it, in order
// of registration; later calls do nothing. A callback can therefore destroy its own registration,
// whose erase then finds no entry.
void Cancellation::cancel() {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

Cancellation::Registration::~Registration() {
  // The weak pointer lets a registration outlive the cancellation's state.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
}

std::string_view Request::param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string_view{} : std::string_view(it->second);
}

bool Request::mark(std::string_view name) const {
  auto it = marks.find(std::string(name));
  return it != marks.end() && it->second == "1";
}

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeQueryPart(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%41" passes with 2 < 3, while "%4" fails with 2 >=
      // 2.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
}  // namespace

// Returns the first usable value. A pair whose key or value has a broken escape is skipped, so
// "a=%zz&a=1" gives "1" for "a"; a bare "a" gives an empty string, unlike a missing key.
std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    auto eq = part.find('=');
    auto key = decodeQueryPart(part.substr(0, eq));
    if (!key || *key != name) continue;
    if (eq == std::string_view::npos) return std::string{};
    if (auto v = decodeQueryPart(part.substr(eq + 1))) return v;
  }
  return std::nullopt;
}

void Request::limitBody(std::int64_t limit) {
  std::uint64_t l = limit < 0 ? 0 : static_cast<std::uint64_t>(limit);
  // A limit can only be tightened, never raised, by a later call.
  if (!bodyLimit || l < *bodyLimit) bodyLimit = l;
}

namespace {
// Room for n characters without filling it first: the body is read over it, and whatever was not
// read is cut off before the text is handed out. (Filling a megabyte of fresh memory with zeros
// cost as much as the read itself.)
void makeRoom(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [](char*, std::size_t m) { return m; });
}
}  // namespace

awaitable<std::expected<std::string, std::error_code>> readAll(Request& req, std::size_t limit) {
  // The clamp comes before the cast because SIZE_MAX would turn into -1, which limitBody() takes
  // as 0.
  req.limitBody(static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
  std::string out;
  if (!req.body) co_return out;
  // A declared length within the limit is taken in one allocation; otherwise the room doubles.
  constexpr std::size_t first = 16384;
  const bool declared = req.contentLength && *req.contentLength <= limit;
  makeRoom(out, declared ? static_cast<std::size_t>(*req.contentLength) : std::min(first, limit));
  std::size_t got = 0;
  for (;;) {
    // The room is full. With no declared length and a limit of 20000, it starts at 16384 and grows
    // to min(32768, 20001) = 20001. A body that exactly fills its room ends here if the reader
    // already knows it is finished.
    if (got == out.size()) {
      if (req.body->finished()) break;
      // One byte past the limit lets the reader report a body that is too large.
      makeRoom(out, std::min(std::max(first, out.size() * 2), limit == SIZE_MAX ? limit : limit + 1));
      // The buffer must not be empty, or a read of 0 bytes would pass for the end of the body.
      if (got == out.size()) makeRoom(out, got + 1);
    }
    auto n = co_await req.body->read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  co_return out;
}

awaitable<std::error_code> ResponseWriter::send(int status, std::string_view body) {
  // The length must be set before writeHead(), which sends the fields as they are then.
  headers_.set("Content-Length", std::to_string(body.size()));
  if (auto ec = co_await writeHead(status)) co_return ec;
  if (body.empty()) co_return std::error_code{};
  co_return co_await write(body);
}

namespace {
boost::asio::thread_pool& blockingPool() {
  // hardware_concurrency() may return 0 when unknown; the minimum of 4 covers that.
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}
}  // namespace

boost::asio::any_io_executor blockingExecutor() { return blockingPool().get_executor(); }

// done runs on the same pool thread right after work, so a caller that needs its own executor must
// post back to it.
void runOnBlockingPool(std::function<void()> work, std::function<void()> done) {
  boost::asio::post(blockingPool(), [work = std::move(work), done = std::move(done)] {
    work();
    done();
  });
}

}  // namespace net
