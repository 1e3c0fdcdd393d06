/*
 * Passes file commands from waiting coroutines to a phone that polls for them, and brings the
 * answers back. A requester enters through ask, which sets the time limits and goes on to
 * dispatch; that registers a job, places it with a waiting poll or in the queue, and sleeps until
 * there is a result or a reason to give up. A poll obtains jobs from take, giveBack puts one back
 * at the front, and deliver stores the result and wakes the requester. Sessions, jobs and queues
 * share one mutex, released before each sleep, and a wake-up is only a hint to check the state
 * again.
 */
#include "engine/drive.hpp"

#include "engine/store_files.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace asio = boost::asio;

namespace ostrane {

// The tuple form returns a receive error as a value instead of throwing it. The value is dropped,
// because callers look at the shared state again after waking, whatever woke them.
net::awaitable<void> driveWakeup::sleep() {
  co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
}

// One waiting task: its wake-up, plus what was handed to it.
class driveWaiter : public driveWakeup {
 public:
  using driveWakeup::driveWakeup;

  // Atomic because the cancellation callback sets it without holding the hub mutex.
  std::atomic<bool> cancelled{false};
  std::shared_ptr<driveJob> handed;  // a job given to a waiting poll (hub mutex)
};

namespace {

// Arms the wake-ups of one wait: its deadline and its request's cancellation.
class waitScope {
 public:
  // Both callbacks hold their own reference to the waiter, so one that runs late still finds it
  // alive.
  waitScope(const asio::any_io_executor& ex, const std::shared_ptr<driveWaiter>& w, const driveContext& ctx)
      : timer_(ex) {
    // The largest time stands for no deadline, so no timer is started.
    if (ctx.deadline != steadyTime::max()) {
      timer_.expires_at(ctx.deadline);
      timer_.async_wait([w](boost::system::error_code ec) {
        // Cancelling the timer also completes this handler, but with an error, which must not
        // count as the deadline.
        if (!ec) w->wake();
      });
    }
    if (ctx.cancellation) {
      reg_ = ctx.cancellation->onCancel([w] {
        // The flag is set before the wake-up, so the woken loop is sure to see why it was woken.
        w->cancelled = true;
        w->wake();
      });
    }
  }
  ~waitScope() { timer_.cancel(); }
  waitScope(const waitScope&) = delete;
  waitScope& operator=(const waitScope&) = delete;

 private:
  asio::steady_timer timer_;
  std::unique_ptr<net::Cancellation::Registration> reg_;
};

bool expired(const driveContext& ctx) { return steadyClock::now() >= ctx.deadline; }

// Gives the earlier of the deadline and now plus span. With a span of 30 s, a deadline 10 s away
// is kept and one 60 s away becomes 30 s. Comparing the remaining time also handles a deadline of
// steadyTime::max().
steadyTime limit(steadyTime deadline, millis span) {
  auto now = steadyClock::now();
  if (deadline - now <= span) return deadline;
  return now + span;
}

// Puts a job where a poll gets it: straight to the oldest waiting poll, else into the queue.
void placeJob(driveSession& s, const std::shared_ptr<driveJob>& j, bool front) {
  // Set for a handed job as well as a queued one. It tells dispatch not to place the job again and
  // that it is not among the senders. The caller holds the hub mutex.
  j->placed = true;
  if (!s.pollers.empty()) {
    auto p = s.pollers.front();
    // The poll leaves the list before it is woken, so a second job cannot be handed to it and
    // overwrite the first.
    s.pollers.pop_front();
    p->handed = j;
    p->wake();
    return;
  }
  if (front) s.queue.push_front(j);
  else s.queue.push_back(j);
}

}  // namespace

// --- timings ---------------------------------------------------------------------------------

driveTimings driveTimings::fromEnvironment() {
  driveTimings t;
  if (const char* settings = std::getenv("OSTRANE_TEST_DRIVE_TIMINGS")) t.apply(settings);
  return t;
}

// Takes comma-separated name=milliseconds items and skips what it cannot use. For example,
// "poll=500,put=0,read=5s" sets poll to 500 ms and leaves put and read as they were.
void driveTimings::apply(std::string_view settings) {
  while (!settings.empty()) {
    auto comma = settings.find(',');
    auto item = settings.substr(0, comma);
    // The rest is cut off before the item is checked, so that skipping a bad item still moves the
    // loop forward.
    settings = comma == std::string_view::npos ? std::string_view{} : settings.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = item.substr(0, eq), value = item.substr(eq + 1);
    long long ms = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // The whole value must be a number: "5s" parses as 5 but stops before the end, so it is
    // refused.
    if (ec != std::errc{} || p != value.data() + value.size() || ms <= 0) continue;
    millis d(ms);
    if (name == "poll") poll = d;
    else if (name == "attempt") attempt = d;
    else if (name == "read") readOverall = d;
    else if (name == "write") write = d;
    else if (name == "put") put = d;
    else if (name == "stalled-reader") stalledReader = d;
    else if (name == "available") available = d;
    else if (name == "waiting") waiting = d;
    else if (name == "activity") activity = d;
  }
}

// --- records ---------------------------------------------------------------------------------

void driveCommand::writeJson(jsonWriter& w) const {
  // The id, op and path are always written; the other fields are left out when empty, false or
  // zero, so a missing offset means 0.
  w.beginObject();
  if (!digest.empty()) w.key("sha256").string(digest);
  if (inspect) w.key("inspect").boolean(true);
  w.key("id").string(id);
  w.key("op").string(op);
  w.key("path").string(path);
  if (!to.empty()) w.key("to").string(to);
  if (offset != 0) w.key("offset").number(offset);
  if (size != 0) w.key("size").number(size);
  if (total != 0) w.key("total").number(total);
  w.endObject();
}

std::string_view driveFailureText(driveFailure f) {
  switch (f) {
    case driveFailure::exists: return "file already exists";
    case driveFailure::missing: return "file does not exist";
    case driveFailure::permission: return "permission denied";
    case driveFailure::phone: return "Android 无法完成文件操作";
    case driveFailure::timeout: return "context deadline exceeded";
    case driveFailure::canceled: return "context canceled";
  }
  // Reached only by a value outside the listed failures; it gets the general text.
  return "Android 无法完成文件操作";
}

// An empty code means success and gives nothing. A code that is not known here still counts as a
// failure, the general phone one.
std::optional<driveFailure> driveCode(std::string_view code) {
  if (code.empty()) return std::nullopt;
  if (code == "exists") return driveFailure::exists;
  if (code == "missing") return driveFailure::missing;
  if (code == "permission") return driveFailure::permission;
  return driveFailure::phone;
}

drivePayload::~drivePayload() {
  if (fd_ >= 0) ::close(fd_);
}

// Trailing slashes are ignored: "/a/b/" gives "b", "///" gives "/" and an empty path gives ".".
std::string driveBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// --- sessions --------------------------------------------------------------------------------

driveHub::driveHub(std::string spool, driveTimings timings)
    : spool_(std::move(spool)), timings_(timings), now_([] { return steadyClock::now(); }) {}

driveHub::~driveHub() { close(); }

// Needs the hub mutex. It marks the session before waking anyone, so each woken coroutine sees the
// end and leaves by itself; the lists are not cleared here. An unplaced job is in both senders and
// jobs, so its requester may be woken twice, which its loop tolerates.
void driveHub::endSession(driveSession& s) {
  s.ended = true;
  for (auto& p : s.pollers) p->wake();
  for (auto& j : s.senders) j->requester->wake();
  for (auto& [id, j] : s.jobs) j->requester->wake();
  if (s.mount) s.mount->close();
}

void driveHub::grant(const std::string& device, const std::string& token, bool writable) {
  std::lock_guard lock(mu_);
  auto& slot = sessions_[device];
  // A repeated grant with the same token and rights just refreshes the session, keeping its jobs
  // and mount. Any difference ends the old session and starts an empty one.
  if (slot && sameSecret(slot->token, token) && slot->writable == writable) {
    slot->seen = now();
    return;
  }
  if (slot) endSession(*slot);
  slot = std::make_shared<driveSession>(device, token, writable);
  slot->seen = now();
}

void driveHub::revoke(const std::string& device, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(device);
  if (it == sessions_.end()) return;
  // An empty token revokes whatever session the device has; otherwise a token that no longer
  // matches leaves a newer session alone.
  if (!token.empty() && !sameSecret(it->second->token, token)) return;
  endSession(*it->second);
  sessions_.erase(it);
}

void driveHub::close() {
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_) endSession(*s);
  // Coroutines still waiting hold their own reference to the session, so dropping it from the map
  // does not free it under them.
  sessions_.clear();
}

std::shared_ptr<driveSession> driveHub::session(const std::string& device, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || !sameSecret(it->second->token, token)) return nullptr;
  // A lookup with the right token counts as a sign of life from the phone; sessionOf leaves the
  // time alone.
  it->second->seen = now();
  return it->second;
}

std::shared_ptr<driveSession> driveHub::sessionOf(const std::string& device) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(device);
  return it == sessions_.end() ? nullptr : it->second;
}

bool driveHub::changed(const std::string& device, const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || !sameSecret(it->second->token, token)) return false;
  ++it->second->revision;
  return true;
}

bool driveHub::available(const driveSession& s) const {
  std::lock_guard lock(mu_);
  return !s.ended && now() - s.seen <= timings_.available;
}

void driveHub::record(driveSession& s, std::string_view label, std::string_view path, std::int64_t bytes,
                      std::int64_t done) {
  std::lock_guard lock(mu_);
  auto t = now();
  s.seen = t;
  s.activity = driveActivity{std::string(label), driveBaseName(path), bytes, done, t};
}

// A null handle without an error means the device has no session or was not seen lately. The
// starter runs under the hub mutex, so two callers cannot start two mounts, but other hub calls
// wait for it. A failed start stores nothing, and the next call tries again.
std::expected<std::shared_ptr<driveMountHandle>, std::string> driveHub::mount(const std::string& device,
                                                                              const mountStarter& start) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(device);
  if (it == sessions_.end() || now() - it->second->seen > timings_.available) return nullptr;
  auto& s = it->second;
  if (!s->mount) {
    auto started = start(s);
    if (!started) return std::unexpected(started.error());
    s->mount = *started;
  }
  return s->mount;
}

std::map<std::string, std::uint64_t> driveHub::changes() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint64_t> out;
  auto t = now();
  for (auto& [id, s] : sessions_)
    if (s->mount && t - s->seen <= timings_.available) out[id] = s->revision;
  return out;
}

// --- views -----------------------------------------------------------------------------------

std::vector<std::string> driveHub::availableDevices() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto t = now();
  for (auto& [id, s] : sessions_)
    if (t - s->seen <= timings_.available) out.push_back(id);
  return out;
}

// Lists devices that have open jobs but have been silent longer than the waiting time. No such
// device gives nothing rather than an empty list, which writeStateFields turns into null.
std::optional<std::vector<std::string>> driveHub::waitingDevices() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  auto t = now();
  for (auto& [id, s] : sessions_)
    if (!s->jobs.empty() && t - s->seen > timings_.waiting) out.push_back(id);
  if (out.empty()) return std::nullopt;
  return out;
}

std::map<std::string, driveActivity> driveHub::activities() const {
  std::lock_guard lock(mu_);
  std::map<std::string, driveActivity> out;
  auto t = now();
  for (auto& [id, s] : sessions_)
    if (s->activity && t - s->activity->at < timings_.activity) out[id] = *s->activity;
  return out;
}

void driveHub::writeStateFields(jsonWriter& w) const {
  // Three separate looks, like the rest of the state answer: not one atomic picture.
  auto acts = activities();
  // Each of these calls takes the mutex itself, so it must not be held here.
  auto avail = availableDevices();
  auto waiting = waitingDevices();
  w.key("driveActivity").beginObject();
  for (auto& [id, a] : acts) {
    w.key(id)
        .beginObject()
        .key("label")
        .string(a.label)
        .key("name")
        .string(a.name)
        .key("bytes")
        .number(a.bytes)
        .key("done")
        .number(a.done)
        .endObject();
  }
  w.endObject();
  w.key("driveAvailable").beginArray();
  for (auto& id : avail) w.string(id);
  w.endArray();
  if (!waiting) {
    w.key("driveWaiting").null();
  } else {
    w.key("driveWaiting").beginArray();
    for (auto& id : *waiting) w.string(id);
    w.endArray();
  }
}

// --- jobs ------------------------------------------------------------------------------------

bool driveHub::live(const driveSession& s, const std::shared_ptr<driveJob>& j) const {
  // The pointer is compared as well as the id, so the answer is about this very job. False means
  // its requester has finished with it. Needs the hub mutex.
  auto it = s.jobs.find(j->command.id);
  return it != s.jobs.end() && it->second == j;
}

// Moves waiting senders on in order of arrival while there is room. Needs the hub mutex.
void driveHub::admitSenders(driveSession& s) {
  while (s.queue.size() < driveQueueCapacity && !s.senders.empty()) {
    auto j = s.senders.front();
    s.senders.pop_front();
    placeJob(s, j, false);
    j->requester->wake();
  }
}

net::awaitable<driveAnswer> driveHub::ask(std::shared_ptr<driveSession> s, driveContext ctx,
                                          std::shared_ptr<drivePayload> payload, driveCommand cmd) {
  // These operations only read, so askRead may send them twice; everything else is dispatched
  // once, with a longer or shorter limit depending on whether it carries a payload.
  if (cmd.op == "stat" || cmd.op == "list" || cmd.op == "read") {
    auto read = co_await askRead(std::move(s), ctx, timings_.attempt, timings_.readOverall, std::move(cmd));
    co_return read;
  }
  ctx.deadline = limit(ctx.deadline, payload ? timings_.put : timings_.write);
  auto answer = co_await dispatch(std::move(s), ctx, std::move(payload), std::move(cmd));
  co_return answer;
}

// Tries once with a short limit, then once more with what is left of the overall time. With an
// attempt of 10 s and 30 s overall, a silent phone gets a second request after 10 s, which may run
// until 30 s. If the caller's own deadline is 5 s, both limits are 5 s and there is no second try.
net::awaitable<driveAnswer> driveHub::askRead(std::shared_ptr<driveSession> s, driveContext ctx,
                                              millis attempt, millis overall, driveCommand cmd) {
  driveContext whole = ctx;
  whole.deadline = limit(ctx.deadline, overall);
  driveContext first = whole;
  first.deadline = limit(whole.deadline, attempt);
  // The command is copied here because the second try needs it. Each dispatch gives it a new id,
  // so a late answer to the first id is not taken for the second.
  auto r = co_await dispatch(s, first, nullptr, cmd);
  bool ownTimeRanOut = !r && r.error() == driveFailure::timeout;
  bool windowOpen = !expired(whole) && !(ctx.cancellation && ctx.cancellation->cancelled());
  if (ownTimeRanOut && windowOpen) r = co_await dispatch(s, whole, nullptr, std::move(cmd));
  co_return r;
}

net::awaitable<driveAnswer> driveHub::dispatch(std::shared_ptr<driveSession> s, driveContext ctx,
                                               std::shared_ptr<drivePayload> payload, driveCommand cmd) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<driveWaiter>(ex);
  auto j = std::make_shared<driveJob>();
  j->command = std::move(cmd);
  j->command.id = randomHex(16);
  j->payload = std::move(payload);
  j->requester = w;
  waitScope scope(ex, w, ctx);

  std::optional<driveAnswer> out;
  bool waitingForRoom = false;
  std::unique_lock lock(mu_);
  // Registered before it is placed, because take skips a job that is not in this map.
  s->jobs[j->command.id] = j;
  for (;;) {
    // A result the phone delivered counts even when its session ended before this woke.
    if (j->result) {
      if (auto f = driveCode(j->result->code)) out = std::unexpected(*f);
      else out = std::move(j->result->body);
    } else if (s->ended) {
      out = std::unexpected(driveFailure::permission);
    } else if (w->cancelled) {
      out = std::unexpected(driveFailure::canceled);
    } else if (expired(ctx)) {
      out = std::unexpected(driveFailure::timeout);
    }
    if (out) break;
    // The second flag keeps a job that wakes without having been placed from joining the senders
    // again.
    if (!j->placed && !waitingForRoom) {
      if (!s->pollers.empty() || s->queue.size() < driveQueueCapacity) {
        placeJob(*s, j, false);
      } else {
        s->senders.push_back(j);
        waitingForRoom = true;
      }
    }
    // The mutex must be free during the sleep, or nobody could deliver the result, and the
    // coroutine may resume on another thread.
    lock.unlock();
    co_await w->sleep();
    lock.lock();
  }
  // An unplaced job may still be among the senders and must leave. One still in the queue stays
  // there, and take skips it once it is gone from the map.
  if (!j->placed) std::erase(s->senders, j);
  if (live(*s, j)) s->jobs.erase(j->command.id);
  lock.unlock();
  co_return std::move(*out);
}

// Waits for the next job of the session, or for the reason there is none: ended, canceled or idle.
// A handed job is looked at first, since it is in no list any more and would be lost if the poll
// left without handling it.
net::awaitable<drivePoll> driveHub::take(std::shared_ptr<driveSession> s, driveContext ctx) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<driveWaiter>(ex);
  waitScope scope(ex, w, ctx);

  drivePoll out;
  bool registered = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (w->handed) {
      // A sender gave this job to us and took us off the waiting list.
      auto j = std::move(w->handed);
      registered = false;
      if (s->ended) {
        out.end = drivePoll::ended;
        break;
      }
      if (w->cancelled) {
        // The phone left before it got the job: the next poll gets it instead.
        if (live(*s, j) && !j->result) placeJob(*s, j, true);
        out.end = drivePoll::canceled;
        break;
      }
      if (live(*s, j)) {
        out = {drivePoll::job, std::move(j)};
        break;
      }
      // The requester gave up on the handed job in the meantime, so the poll starts over and may
      // register again.
      continue;
    }
    if (s->ended) {
      out.end = drivePoll::ended;
      break;
    }
    if (w->cancelled) {
      out.end = drivePoll::canceled;
      break;
    }
    if (!s->queue.empty()) {
      auto j = s->queue.front();
      s->queue.pop_front();
      // The freed place goes to a waiting sender at once, even if the job just taken turns out to
      // be dead.
      admitSenders(*s);
      if (live(*s, j)) {
        out = {drivePoll::job, std::move(j)};
        break;
      }
      continue;  // its requester gave up: skip it
    }
    // Checked after the queue, so a poll whose time is up still takes a job that is ready.
    if (expired(ctx)) {
      out.end = drivePoll::idle;
      break;
    }
    if (!registered) {
      s->pollers.push_back(w);
      registered = true;
    }
    lock.unlock();
    co_await w->sleep();
    lock.lock();
  }
  // Still registered means no sender took this waiter off the list; left there, it would be handed
  // a job nobody collects.
  if (registered) std::erase(s->pollers, w);
  lock.unlock();
  co_return out;
}

void driveHub::giveBack(const std::shared_ptr<driveSession>& s, const std::shared_ptr<driveJob>& j) {
  std::lock_guard lock(mu_);
  // A job that was answered, given up or cut off by the session's end must not go out again.
  // Otherwise it goes to the front, ahead of newer ones.
  if (s->ended || !live(*s, j) || j->result) return;
  placeJob(*s, j, true);
}

std::shared_ptr<driveJob> driveHub::job(const std::shared_ptr<driveSession>& s, const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = s->jobs.find(id);
  return it == s->jobs.end() ? nullptr : it->second;
}

void driveHub::deliver(const std::shared_ptr<driveJob>& j, driveResult result) {
  std::lock_guard lock(mu_);
  // The first result stands; a repeated delivery is ignored.
  if (j->result) return;
  j->result = std::move(result);
  j->requester->wake();
}

}  // namespace ostrane
