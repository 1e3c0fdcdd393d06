// Drive hub: the phones' drive sessions and the jobs that carry Finder's file operations to them.
//
// A phone opens a session (grant), long-polls it for jobs (take) and posts each job's result
// (deliver). Requesters (the WebDAV file system, the journal's retry) send a job and await its
// result with ask. Every wait here is bounded by a deadline, ends when the requester's or the
// phone's request goes away, and ends when the session ends.
//
// One mutex guards the sessions, every session's fields, its queue and its waiting lists. It is
// held only for map and list operations, never across a co_await. Waiters sleep on their own
// one-slot wake-up channel; whoever changes what a waiter waits for does so under the mutex and
// then wakes it, and the waiter re-reads everything under the mutex. So a job handed to a poll
// at the very moment its timer fires is still seen by that poll: nothing is dropped in between.
#pragma once

#include "engine/json.hpp"

#include <net/http.hpp>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrane {

using steadyClock = std::chrono::steady_clock;
using steadyTime = steadyClock::time_point;
using millis = std::chrono::milliseconds;

// A one-slot wake-up channel that any thread may fill. A wake-up sent before the sleep stays in
// the slot, so none is ever lost; the sleeper then re-reads what it waits for.
class driveWakeup {
 public:
  explicit driveWakeup(const boost::asio::any_io_executor& ex) : wake_(ex, 1) {}
  void wake() { wake_.try_send(boost::system::error_code{}); }
  net::awaitable<void> sleep();

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
};

// Every duration of the drive protocol in one place, so tests can shorten them.
struct driveTimings {
  millis poll{10000};         // a long poll without a job answers null
  millis attempt{12000};      // one attempt of "stat", "list" and "read"
  millis readOverall{50000};  // both attempts of a read together
  millis write{12000};        // "mkdir", "delete", "move"
  millis put{900000};         // any job with a payload
  millis available{25000};    // a session counts as available this long after the phone's last sign
  millis waiting{4000};       // jobs count as waiting when the phone was silent longer than this
  millis activity{4000};      // a recorded transfer step is reported this long
  // A mount server's client that takes no byte of an answer this long is cut off: the write
  // time-out of the engine's phone listener.
  millis stalledReader{900000};

  // Test hook: OSTRANE_TEST_DRIVE_TIMINGS="poll=2000,available=1500" (milliseconds) overrides
  // single values for end-to-end tests. Unknown names or bad numbers are ignored.
  static driveTimings fromEnvironment();
  void apply(std::string_view settings);
};

inline constexpr std::size_t driveQueueCapacity = 24;
inline constexpr std::size_t driveAnswerLimit = 4194304;
inline constexpr std::int64_t driveReadLimit = 1048576;

// The job as the phone receives it.
struct driveCommand {
  std::string digest;  // "sha256"
  bool inspect = false;
  std::string id;
  std::string op;  // "stat", "list", "read", "mkdir", "delete", "move", "put"
  std::string path;
  std::string to;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::int64_t total = 0;

  void writeJson(jsonWriter& w) const;
};

// How a job can fail for its requester.
enum class driveFailure {
  exists,      // the phone's "exists"
  missing,     // the phone's "missing"
  permission,  // the phone's "permission", or the session ended
  phone,       // any other code: "Android 无法完成文件操作"
  timeout,     // the job's time ran out
  canceled,    // the requester went away
};
std::string_view driveFailureText(driveFailure f);
// The requester's outcome for the phone's "X-Drive-Error" value.
std::optional<driveFailure> driveCode(std::string_view code);

using driveAnswer = std::expected<std::string, driveFailure>;

// The open file whose first Size bytes a "put" job carries. Reads are positional, so several
// payload fetches and the requester may use it at once.
class drivePayload {
 public:
  explicit drivePayload(int fd) : fd_(fd) {}
  ~drivePayload();
  drivePayload(const drivePayload&) = delete;
  drivePayload& operator=(const drivePayload&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The phone's answer to one job.
struct driveResult {
  std::string body;
  std::string code;  // "X-Drive-Error", empty when absent
};

class driveWaiter;

struct driveJob {
  driveCommand command;
  std::shared_ptr<drivePayload> payload;
  // Guarded by the hub's mutex.
  std::optional<driveResult> result;  // the first answer; later ones are dropped
  bool placed = false;                // in the queue (or handed to a poll)
  std::shared_ptr<driveWaiter> requester;
};

struct driveActivity {
  std::string label;  // "从手机读取" or "发送到手机"
  std::string name;
  std::int64_t bytes = 0;
  std::int64_t done = 0;
  steadyTime at{};
};

// A mount server hanging off a session; closed at once when the session ends. close() runs with
// the hub's lock held, so it must not call back into the hub.
class driveMountHandle {
 public:
  virtual ~driveMountHandle() = default;
  virtual void close() = 0;
};

// One live drive session of one phone. token and writable never change: another token or mode
// makes a new session. The other fields are guarded by the hub's mutex.
struct driveSession {
  driveSession(std::string device, std::string token, bool writable)
      : device(std::move(device)), token(std::move(token)), writable(writable) {}
  const std::string device;
  const std::string token;
  const bool writable;

  std::uint64_t revision = 0;
  bool ended = false;  // the done signal
  std::deque<std::shared_ptr<driveJob>> queue;
  std::map<std::string, std::shared_ptr<driveJob>> jobs;
  steadyTime seen{};
  std::shared_ptr<driveMountHandle> mount;
  std::optional<driveActivity> activity;
  // Polls waiting for a job and jobs waiting for room in the queue, oldest first.
  std::deque<std::shared_ptr<driveWaiter>> pollers;
  std::deque<std::shared_ptr<driveJob>> senders;
};

// What a requester brings to a job: a deadline and the cancellation of its own request.
struct driveContext {
  steadyTime deadline = steadyTime::max();
  net::Cancellation* cancellation = nullptr;
};

// How a long poll ended.
struct drivePoll {
  enum kind { job, idle, ended, canceled } end = idle;
  std::shared_ptr<driveJob> taken;
};

// The base name of a job path: "" gives ".", trailing slashes go, "///" gives "/".
std::string driveBaseName(std::string_view path);

class driveHub {
 public:
  explicit driveHub(std::string spool, driveTimings timings = driveTimings::fromEnvironment());
  ~driveHub();

  const std::string& spool() const { return spool_; }
  const driveTimings& timings() const { return timings_; }
  // Tests: other durations, and a clock for the availability, waiting and activity windows.
  void setTimings(driveTimings t) { timings_ = t; }
  void setClock(std::function<steadyTime()> now) { now_ = std::move(now); }

  // --- sessions -------------------------------------------------------------------------
  // Opens or refreshes the device's session: the same token and mode keep it (only seen moves);
  // otherwise the old one ends and a fresh one replaces it.
  void grant(const std::string& device, const std::string& token, bool writable);
  // Ends the device's session when the token matches; an empty token matches any session.
  void revoke(const std::string& device, const std::string& token);
  // Ends every drive session and its mount server (at engine exit).
  void close();
  // The device's session when its token matches (compared in constant time); refreshes seen.
  std::shared_ptr<driveSession> session(const std::string& device, const std::string& token);
  // The device's session whatever its token, without refreshing seen (mounts, the journal).
  std::shared_ptr<driveSession> sessionOf(const std::string& device) const;
  // Raises the session's change counter when the token matches; false when it does not.
  bool changed(const std::string& device, const std::string& token);
  // The phone's last sign of life lies within the availability window.
  bool available(const driveSession& s) const;
  // Records a transfer step and counts as a sign of life.
  void record(driveSession& s, std::string_view label, std::string_view path, std::int64_t bytes,
              std::int64_t done);

  // --- mounts (the mount servers hang off sessions) ---------------------------------------
  // The session's mount, started by start() under the hub lock on first use. nullptr when the
  // device has no session or it is not available; start()'s failure is passed on.
  using mountStarter = std::function<std::expected<std::shared_ptr<driveMountHandle>, std::string>(
      const std::shared_ptr<driveSession>&)>;
  std::expected<std::shared_ptr<driveMountHandle>, std::string> mount(const std::string& device,
                                                                      const mountStarter& start);
  // Device id → change counter of every mounted session that is available.
  std::map<std::string, std::uint64_t> changes() const;

  // --- views for the state answer ---------------------------------------------------------
  std::vector<std::string> availableDevices() const;
  std::optional<std::vector<std::string>> waitingDevices() const;
  std::map<std::string, driveActivity> activities() const;
  // "driveActivity", "driveAvailable", "driveWaiting" (null when empty), in that order.
  void writeStateFields(jsonWriter& w) const;

  // --- jobs: the requester's side -------------------------------------------------------
  // Sends one job with its operation's time-out ("stat", "list", "read": two attempts; a job
  // with a payload: put; others: write) and returns the phone's answer body.
  net::awaitable<driveAnswer> ask(std::shared_ptr<driveSession> s, driveContext ctx,
                                  std::shared_ptr<drivePayload> payload, driveCommand cmd);
  // A read with a second chance: when the first attempt's own time runs out and the overall
  // window is still open, one more job gets the rest of it.
  net::awaitable<driveAnswer> askRead(std::shared_ptr<driveSession> s, driveContext ctx, millis attempt,
                                      millis overall, driveCommand cmd);
  // One job, one wait: room in the queue, then the result.
  net::awaitable<driveAnswer> dispatch(std::shared_ptr<driveSession> s, driveContext ctx,
                                       std::shared_ptr<drivePayload> payload, driveCommand cmd);

  // --- jobs: the phone's side ----------------------------------------------------------
  // Waits for the next live job until ctx's deadline, the phone's request ends or the session
  // ends.
  net::awaitable<drivePoll> take(std::shared_ptr<driveSession> s, driveContext ctx);
  // A job whose command could not be written to the phone goes back to the front of the queue.
  void giveBack(const std::shared_ptr<driveSession>& s, const std::shared_ptr<driveJob>& job);
  // The session's job under that id while its requester still waits for it.
  std::shared_ptr<driveJob> job(const std::shared_ptr<driveSession>& s, const std::string& id) const;
  // Hands the phone's answer to the job's requester; a second answer is dropped.
  void deliver(const std::shared_ptr<driveJob>& job, driveResult result);

 private:
  void endSession(driveSession& s);                                            // mu_ held
  bool live(const driveSession& s, const std::shared_ptr<driveJob>& j) const;  // mu_ held
  void admitSenders(driveSession& s);                                          // mu_ held
  steadyTime now() const { return now_(); }

  std::string spool_;
  driveTimings timings_;
  std::function<steadyTime()> now_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<driveSession>> sessions_;
};

}  // namespace ostrane
