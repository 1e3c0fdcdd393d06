// The drive hub: sessions, the bounded job queue, hand-over to exactly one poll, result slots,
// time-outs with the read's second attempt, and the state views.
#include "engine/drive.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <random>
#include <set>
#include <thread>

namespace asio = boost::asio;
using namespace ostrane;
using namespace std::chrono_literals;

namespace {

// Both values are 32 characters long; the token tests below build their near misses from that
// length.
const std::string dev = "0123456789abcdef0123456789abcdef";
const std::string tok = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Short times keep the suite quick while their proportions stay useful. The overall read time of
// 700 ms has room for three attempts of 200 ms, so a test that sees only two jobs proves a limit
// on attempts and not just a lack of time.
driveTimings fast() {
  driveTimings t;
  t.poll = 300ms;
  t.attempt = 200ms;
  t.readOverall = 700ms;
  t.write = 250ms;
  t.put = 600ms;
  return t;
}

// The id stays empty here; a job taken from the hub carries one that the hub filled in.
driveCommand command(std::string op, std::string path = "/a") {
  driveCommand c;
  c.op = std::move(op);
  c.path = std::move(path);
  return c;
}

// The deadline is fixed when this is called, not when the coroutine first runs, so time spent
// waiting for a pool thread counts against it. The cancellation is passed as a raw pointer, so its
// owner must outlive the wait.
driveContext within(millis d, net::Cancellation* c = nullptr) { return {steadyClock::now() + d, c}; }

// Plays both sides of the hub: request() is the computer asking for a file operation, poll() and
// next() are the phone fetching jobs. The coroutines run on four pool threads while the test
// thread blocks on their futures, so a test may block without stalling the hub.
class DriveHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard already exists at this point, so run() doesn't return while no coroutine is
    // pending.
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    hub_.grant(dev, tok, true);
    s_ = hub_.session(dev, tok);
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    // The order matters: closing the hub ends waits that are still open, dropping the guard then
    // lets run() return once the handlers are done, and only after that can the joins finish.
    hub_.close();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Each coroutine on its own strand, like one connection of the server.
  template <class T>
  std::future<T> spawn(net::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future);
  }
  // Goes through dispatch, which makes one job and waits until the given deadline. Tests of the
  // per-operation times and the second read attempt call ask instead.
  std::future<driveAnswer> request(driveCommand c, millis d, std::shared_ptr<drivePayload> p = nullptr) {
    return spawn(hub_.dispatch(s_, within(d), std::move(p), std::move(c)));
  }
  std::future<drivePoll> poll(millis d = 300ms) { return spawn(hub_.take(s_, within(d))); }
  // Takes the next job (failing the test when none comes).
  std::shared_ptr<driveJob> next(millis d = 300ms) {
    auto p = poll(d).get();
    EXPECT_EQ(p.end, drivePoll::job);
    return p.taken;
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  driveHub hub_{"/tmp/spool", fast()};
  std::shared_ptr<driveSession> s_;
};

TEST_F(DriveHub, JobTravelsToThePollAndItsResultBack) {
  auto c = command("put", "/DCIM/a.jpg");
  c.size = 5;
  c.digest = std::string(64, 'f');
  auto r = request(c, 2000ms);
  auto j = next();
  ASSERT_TRUE(j);
  EXPECT_TRUE(idPattern(j->command.id));
  // The expected text also pins the key order, with sha256 ahead of id.
  jsonWriter w;
  j->command.writeJson(w);
  EXPECT_EQ(w.text(), R"({"sha256":")" + std::string(64, 'f') + R"(","id":")" + j->command.id +
                          R"(","op":"put","path":"/DCIM/a.jpg","size":5})");
  EXPECT_EQ(hub_.job(s_, j->command.id), j);
  hub_.deliver(j, {"first", ""});
  hub_.deliver(j, {"second", ""});  // a duplicate answer is dropped
  auto a = r.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "first");
  // Once its requester returned, the job is gone: late answers and payload fetches find nothing.
  EXPECT_EQ(hub_.job(s_, j->command.id), nullptr);
}

// Codes are matched exactly, including case: "Permission" isn't "permission" and falls into the
// general phone failure, as does a code without a failure of its own, such as "corrupt". An empty
// code means success, and only then does the body reach the requester.
TEST_F(DriveHub, ErrorCodesMapToFailures) {
  struct {
    std::string code;
    std::optional<driveFailure> want;
  } cases[] = {{"", std::nullopt},
               {"exists", driveFailure::exists},
               {"missing", driveFailure::missing},
               {"permission", driveFailure::permission},
               {"Permission", driveFailure::phone},
               {"corrupt", driveFailure::phone}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = request(command("mkdir"), 2000ms);
    auto j = next();
    ASSERT_TRUE(j);
    hub_.deliver(j, {"body", c.code});
    auto a = r.get();
    if (c.want) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), *c.want);
    } else {
      ASSERT_TRUE(a);
      EXPECT_EQ(*a, "body");
    }
  }
  EXPECT_EQ(driveFailureText(driveFailure::phone), "Android 无法完成文件操作");
}

TEST_F(DriveHub, IdlePollAnswersNothingAfterItsTime) {
  auto start = steadyClock::now();
  auto p = poll(150ms).get();
  EXPECT_EQ(p.end, drivePoll::idle);
  // Only the lower bound is checked, since a busy machine may wake the poll late but must not wake
  // it early.
  EXPECT_GE(steadyClock::now() - start, 150ms);
}

TEST_F(DriveHub, QueueHoldsTwentyFourJobsThenRequestersWaitForRoom) {
  std::vector<std::future<driveAnswer>> held;
  for (int i = 0; i < 24; ++i) held.push_back(request(command("mkdir", "/" + std::to_string(i)), 3000ms));
  // The requests start on pool threads, so the pause lets all 24 enter the queue before the 25th
  // is sent.
  std::this_thread::sleep_for(50ms);
  // A 25th requester finds no room and fails by its own time-out.
  auto start = steadyClock::now();
  auto late = request(command("mkdir", "/late"), 150ms).get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), driveFailure::timeout);
  EXPECT_GE(steadyClock::now() - start, 150ms);
  // A waiting requester gets in as soon as a poll makes room, behind the others.
  auto waiting = request(command("mkdir", "/waiting"), 3000ms);
  std::this_thread::sleep_for(50ms);
  // The first 24 requests run on separate strands and may enter in any order, so only the last
  // place is checked. Each take frees one place, and the first of them lets "/waiting" in behind
  // the 23 that remain.
  std::vector<std::string> order;
  for (int i = 0; i < 25; ++i) {
    auto j = next();
    ASSERT_TRUE(j);
    order.push_back(j->command.path);
    hub_.deliver(j, {"", ""});
  }
  EXPECT_EQ(order.back(), "/waiting");
  for (auto& f : held) EXPECT_TRUE(f.get());
  EXPECT_TRUE(waiting.get());
}

TEST_F(DriveHub, AbandonedJobsKeepTheirPlaceUntilAPollSkipsThem) {
  std::vector<std::future<driveAnswer>> gone;
  // Nobody polls during these 60 ms, so the requesters time out while their jobs are still queued.
  // Giving up doesn't free a place; only a poll does.
  for (int i = 0; i < 24; ++i) gone.push_back(request(command("stat", "/gone"), 60ms));
  for (auto& f : gone) EXPECT_EQ(f.get().error(), driveFailure::timeout);
  // The queue is still full of abandoned jobs: a live one waits for room.
  auto live = request(command("stat", "/live"), 2000ms);
  std::this_thread::sleep_for(30ms);
  // One poll skips all 24 abandoned jobs and returns the live one within its own time.
  auto j = next(300ms);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->command.path, "/live");
  hub_.deliver(j, {"{}", ""});
  EXPECT_TRUE(live.get());
}

// The empty context sets no deadline or cancellation of its own, so the hub's times alone decide.
// The first job runs out at 200 ms and a new one with a new id follows. The old id stops
// resolving, so a late answer can't be taken for the answer to the second attempt.
TEST_F(DriveHub, ReadGetsOneSecondAttemptAfterItsFirstTimesOut) {
  // The phone never answers the first job and answers the second.
  auto start = steadyClock::now();
  auto r = spawn(hub_.ask(s_, {}, nullptr, command("stat", "/x")));
  auto first = next(1000ms);
  auto second = next(1000ms);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->command.id, second->command.id);
  EXPECT_GE(steadyClock::now() - start, 200ms);
  EXPECT_EQ(hub_.job(s_, first->command.id), nullptr);  // its late answer gets nothing
  hub_.deliver(second, {"{\"name\":\"x\"}", ""});
  auto a = r.get();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "{\"name\":\"x\"}");
}

TEST_F(DriveHub, ReadFailsAtItsOverallTimeWithoutAThirdAttempt) {
  auto start = steadyClock::now();
  auto r = spawn(hub_.ask(s_, {}, nullptr, command("read", "/x")));
  int taken = 0;
  // Polling goes on until the request ends, so that a third job would be taken and counted. Jobs
  // come at about 0 and 200 ms, and the request then still lasts until 700 ms instead of failing
  // at 400 ms.
  for (;;) {
    auto p = poll(200ms).get();
    if (p.end == drivePoll::job) ++taken;
    if (r.wait_for(0ms) == std::future_status::ready) break;
  }
  auto a = r.get();
  auto took = steadyClock::now() - start;
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), driveFailure::timeout);
  EXPECT_EQ(taken, 2);
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 1500ms);
}

// Each operation has its own limit: mkdir and delete use the write time, put has a longer one, and
// list is treated as a read with 700 ms and a second job. Changes to the phone's files get a
// single job, so an operation whose answer was lost isn't carried out twice.
TEST_F(DriveHub, TimeOutsByOperation) {
  struct {
    std::string op;
    bool payload;
    millis want;
    int jobs;
  } cases[] = {{"mkdir", false, 250ms, 1},
               {"delete", false, 250ms, 1},
               {"put", true, 600ms, 1},
               {"list", false, 700ms, 2}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.op);
    auto start = steadyClock::now();
    std::shared_ptr<drivePayload> p;
    if (c.payload) p = std::make_shared<drivePayload>(-1);
    auto r = spawn(hub_.ask(s_, {}, p, command(c.op)));
    int taken = 0;
    // Each poll lasts at most 100 ms, so the finished request is noticed soon after its end; the
    // 500 ms of slack below covers that and scheduling delays.
    while (r.wait_for(0ms) != std::future_status::ready)
      if (poll(100ms).get().end == drivePoll::job) ++taken;
    auto took = steadyClock::now() - start;
    EXPECT_EQ(r.get().error(), driveFailure::timeout);
    EXPECT_EQ(taken, c.jobs);
    EXPECT_GE(took, c.want);
    EXPECT_LT(took, c.want + 500ms);
  }
}

TEST_F(DriveHub, ReadRetriesOnlyAfterItsOwnTimeRanOut) {
  // A phone error is final.
  auto r = spawn(hub_.ask(s_, {}, nullptr, command("read", "/x")));
  auto j = next();
  ASSERT_TRUE(j);
  hub_.deliver(j, {"", "missing"});
  EXPECT_EQ(r.get().error(), driveFailure::missing);
  // An idle poll shows that no second job was queued after the phone's error.
  EXPECT_EQ(poll(100ms).get().end, drivePoll::idle);
  // A requester whose own window is shorter than one attempt gets no second job.
  auto start = steadyClock::now();
  // The caller's 100 ms end before the 200 ms attempt does. The earlier limit wins, and no time is
  // left for another job.
  auto r2 = spawn(hub_.ask(s_, within(100ms), nullptr, command("read", "/x")));
  EXPECT_TRUE(next());
  EXPECT_EQ(r2.get().error(), driveFailure::timeout);
  EXPECT_LT(steadyClock::now() - start, 200ms);
  EXPECT_EQ(poll(100ms).get().end, drivePoll::idle);
}

TEST_F(DriveHub, CancellationEndsRequestersAndPolls) {
  // The hub gets only the raw pointer, so this shared pointer has to stay alive until the
  // request's future is ready.
  auto c1 = std::make_shared<net::Cancellation>();
  auto r = spawn(hub_.dispatch(s_, within(5000ms, c1.get()), nullptr, command("mkdir")));
  auto j = next();
  ASSERT_TRUE(j);
  c1->cancel();
  EXPECT_EQ(r.get().error(), driveFailure::canceled);
  EXPECT_EQ(hub_.job(s_, j->command.id), nullptr);

  auto c2 = std::make_shared<net::Cancellation>();
  auto p = spawn(hub_.take(s_, within(5000ms, c2.get())));
  std::this_thread::sleep_for(20ms);
  c2->cancel();
  EXPECT_EQ(p.get().end, drivePoll::canceled);
}

// For each way of ending a session, sets up four kinds of wait: a job the phone already took, jobs
// in the queue, a requester waiting for room and an idle poll. All must end at once instead of
// running to their 5 s limits, and requesters see a permission failure.
TEST_F(DriveHub, EndingTheSessionEndsEveryWait) {
  struct {
    const char* name;
    std::function<void(driveHub&)> end;
  } cases[] = {
      {"other token", [](driveHub& h) { h.grant(dev, std::string(32, 'b'), true); }},
      {"other mode", [](driveHub& h) { h.grant(dev, tok, false); }},
      {"revoke", [](driveHub& h) { h.revoke(dev, tok); }},
      {"forget", [](driveHub& h) { h.revoke(dev, ""); }},
      {"close", [](driveHub& h) { h.close(); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before has ended its session, so each row needs a new grant and a new lookup.
    hub_.grant(dev, tok, true);
    s_ = hub_.session(dev, tok);
    auto answered = request(command("move"), 5000ms);
    auto j = next();
    ASSERT_TRUE(j);
    std::vector<std::future<driveAnswer>> queued;
    for (int i = 0; i < 25; ++i) queued.push_back(request(command("delete"), 5000ms));  // 1 waits for room
    auto waitingPoll = spawn(hub_.take(s_, within(5000ms)));
    auto otherSession = hub_.session(dev, tok);
    std::this_thread::sleep_for(30ms);
    auto start = steadyClock::now();
    c.end(hub_);
    EXPECT_EQ(answered.get().error(), driveFailure::permission);
    for (auto& q : queued) EXPECT_EQ(q.get().error(), driveFailure::permission);
    // The waiting poll either took a queued job before the end or saw the end.
    auto wp = waitingPoll.get();
    EXPECT_TRUE(wp.end == drivePoll::ended || wp.end == drivePoll::job);
    // A poll that starts after the end, with the old session object, must also be told that it
    // ended, not wait out its time.
    EXPECT_EQ(poll(1000ms).get().end, drivePoll::ended);
    EXPECT_LT(steadyClock::now() - start, 1000ms);
    EXPECT_EQ(otherSession, s_);
  }
}

TEST_F(DriveHub, ResultDeliveredBeforeTheSessionEndedIsKept) {
  // The phone answers and ends its session before the requester wakes: the answer counts.
  for (auto end : std::vector<std::function<void()>>{
           [this] { hub_.revoke(dev, tok); }, [this] { hub_.grant(dev, std::string(32, 'b'), true); }}) {
    hub_.grant(dev, tok, true);
    s_ = hub_.session(dev, tok);
    // The requester gets a strand the test can block. While the handler posted below occupies it,
    // the coroutine can't resume, so the result and the end of the session are both in place
    // before it looks. That makes a rare race happen on each run, and the result has to win. The
    // other pool threads stay free for the hub.
    auto strand = asio::make_strand(io_);
    auto r =
        asio::co_spawn(strand, hub_.dispatch(s_, within(2000ms), nullptr, command("put")), asio::use_future);
    auto j = next();
    ASSERT_TRUE(j);
    std::promise<void> parked, release;
    asio::post(strand, [&] {
      parked.set_value();
      release.get_future().wait();
    });
    parked.get_future().wait();
    hub_.deliver(j, {"stored", ""});
    end();
    release.set_value();
    auto a = r.get();
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, "stored");
  }
}

// The same token and mode keep the session object and its revision of 1, so a repeated grant
// doesn't disturb work in progress. A new mode makes a fresh session with revision 0 and marks the
// old one ended, which holders of the old pointer can still see.
TEST_F(DriveHub, GrantKeepsOrReplacesTheSession) {
  hub_.changed(dev, tok);
  hub_.grant(dev, tok, true);
  auto same = hub_.session(dev, tok);
  EXPECT_EQ(same, s_);
  EXPECT_EQ(same->revision, 1u);
  hub_.grant(dev, tok, false);
  auto other = hub_.session(dev, tok);
  ASSERT_TRUE(other);
  EXPECT_NE(other, s_);
  EXPECT_FALSE(other->writable);
  EXPECT_EQ(other->revision, 0u);
  EXPECT_TRUE(s_->ended);
}

// The near misses differ in the last character, in length by one either way, or in case.
TEST_F(DriveHub, TokensMustMatchExactly) {
  struct {
    std::string token;
    bool match;
  } cases[] = {{tok, true},        {std::string(31, 'a') + "b", false}, {std::string(31, 'a'), false},
               {tok + "a", false}, {std::string(32, 'A'), false},       {"", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(hub_.session(dev, c.token) != nullptr, c.match);
    EXPECT_EQ(hub_.changed(dev, c.token), c.match);
  }
  // Six tokens were tried and one matched, so exactly one change was counted.
  EXPECT_EQ(s_->revision, 1u);
  hub_.revoke(dev, std::string(32, 'b'));  // a wrong token leaves the session alone
  EXPECT_EQ(hub_.session(dev, tok), s_);
  EXPECT_EQ(hub_.session("ffffffffffffffffffffffffffffffff", tok), nullptr);
}

// A taken job can return to the queue only while its requester is still waiting. Going to the
// front keeps "/first" ahead of "/second", which was queued while the first was out.
TEST_F(DriveHub, JobThatNeverReachedThePhoneGoesBackToTheFront) {
  auto first = request(command("mkdir", "/first"), 2000ms);
  auto j = next();
  ASSERT_TRUE(j);
  auto second = request(command("mkdir", "/second"), 2000ms);
  std::this_thread::sleep_for(20ms);
  // Writing the command to the phone failed: the next poll gets the same job, ahead of the rest.
  hub_.giveBack(s_, j);
  EXPECT_EQ(next(), j);
  hub_.deliver(j, {"", ""});
  EXPECT_TRUE(first.get());
  // A job whose requester already returned is not put back.
  hub_.giveBack(s_, j);
  auto k = next();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->command.path, "/second");
  hub_.deliver(k, {"", ""});
  EXPECT_TRUE(second.get());
  EXPECT_EQ(poll(50ms).get().end, drivePoll::idle);
}

// Sends the request close to the moment the poll gives up. Polls last 5 to 9 ms and the request
// follows after 4.0 to 5.8 ms; in round 5, for example, both fall at 5 ms.
TEST_F(DriveHub, ReadyJobsWinOverASimultaneousEnd) {
  // A job put in just before the poll's time runs out is delivered, never lost.
  for (int i = 0; i < 50; ++i) {
    auto p = poll(std::chrono::milliseconds(5 + i % 5));
    std::this_thread::sleep_for(std::chrono::microseconds(4000 + 200 * (i % 10)));
    auto r = request(command("mkdir"), 2000ms);
    auto got = p.get();
    // Either outcome of the race is fine, but if the poll ended empty-handed the job must still be
    // in the queue for the next one.
    std::shared_ptr<driveJob> j = got.end == drivePoll::job ? got.taken : next(1000ms);
    ASSERT_TRUE(j);
    hub_.deliver(j, {"", ""});
    ASSERT_TRUE(r.get());
  }
}

// Many requesters and many polls whose times run out, or whose phones leave, all the time: every
// job reaches exactly one poll and every requester gets its own answer.
TEST_F(DriveHub, StressEveryJobReachesExactlyOnePoll) {
  // 16 requesters with 60 jobs each give 960 jobs, each with its own path.
  constexpr int requesters = 16, perRequester = 60, pollers = 12;
  std::mutex mu;
  std::map<std::string, int> handedOut;
  std::atomic<bool> stop{false};
  std::atomic<int> idle{0}, canceled{0};

  // The coroutines use the captures through this closure, so it and the locals it refers to must
  // outlive them. The test ensures this by waiting for the futures before it returns.
  auto pollerLoop = [&](int seed) -> net::awaitable<void> {
    std::mt19937 rng(seed);
    while (!stop) {
      auto cancel = std::make_shared<net::Cancellation>();
      bool leave = rng() % 4 == 0;
      if (leave) {
        // About one poll in four is canceled after 0 to 2999 µs, often while a job is being handed
        // over. The detached thread shares ownership of the cancellation, since the poll may
        // finish and the loop move on before it fires.
        std::thread([cancel, us = rng() % 3000] {
          std::this_thread::sleep_for(std::chrono::microseconds(us));
          cancel->cancel();
        }).detach();
      }
      auto p = co_await hub_.take(s_, within(std::chrono::milliseconds(1 + rng() % 4), cancel.get()));
      if (p.end == drivePoll::idle) ++idle;
      if (p.end == drivePoll::canceled) ++canceled;
      if (p.end != drivePoll::job) continue;
      {
        // Pollers run on several pool threads at once, so the shared map needs the lock.
        std::lock_guard lock(mu);
        ++handedOut[p.taken->command.id];
      }
      // The path is echoed as the answer, which lets a requester notice an answer meant for
      // another.
      hub_.deliver(p.taken, {p.taken->command.path, ""});
    }
  };
  auto requesterLoop = [&](int n) -> net::awaitable<int> {
    int ok = 0;
    for (int i = 0; i < perRequester; ++i) {
      std::string path = "/" + std::to_string(n) + "/" + std::to_string(i);
      auto a = co_await hub_.dispatch(s_, within(2000ms), nullptr, command("mkdir", path));
      if (!a || *a != path) break;  // a lost job: no need to wait for the others
      ++ok;
    }
    co_return ok;
  };

  std::vector<std::future<void>> polls;
  for (int i = 0; i < pollers; ++i)
    polls.push_back(asio::co_spawn(asio::make_strand(io_), pollerLoop(i), asio::use_future));
  std::vector<std::future<int>> reqs;
  for (int i = 0; i < requesters; ++i)
    reqs.push_back(asio::co_spawn(asio::make_strand(io_), requesterLoop(i), asio::use_future));
  int ok = 0;
  for (auto& r : reqs) ok += r.get();
  // Pollers may stop only after the last requester is done, or the remaining jobs would find
  // nobody to take them.
  stop = true;
  for (auto& p : polls) p.get();

  EXPECT_EQ(ok, requesters * perRequester);
  EXPECT_EQ(static_cast<int>(handedOut.size()), requesters * perRequester);
  for (auto& [id, n] : handedOut) EXPECT_EQ(n, 1) << id;
  // Without at least one time-out and one cancellation, the run wouldn't have exercised the races
  // it is meant for.
  EXPECT_GT(idle.load(), 0);
  EXPECT_GT(canceled.load(), 0);
}

// Replaces the hub's clock with a value the test sets by hand, so the windows can be checked to
// the millisecond without sleeping. The lambda shares ownership of that value.
TEST(DriveViews, WindowsOnTheMonotonicClock) {
  driveHub hub("/tmp/spool", driveTimings{});
  steadyTime t0{};
  auto now = std::make_shared<steadyTime>(t0 + 1h);
  hub.setClock([now] { return *now; });

  jsonWriter empty;
  empty.beginObject();
  hub.writeStateFields(empty);
  empty.endObject();
  EXPECT_EQ(empty.text(), R"({"driveActivity":{},"driveAvailable":[],"driveWaiting":null})");

  hub.grant(dev, tok, true);
  auto s = hub.sessionOf(dev);
  const auto seen = *now;
  struct {
    millis after;
    bool available;
  } avail[] = {{0ms, true}, {25000ms, true}, {25001ms, false}};
  // The 25 s window includes its end: 25000 ms still counts as available, 25001 ms doesn't.
  for (auto& c : avail) {
    *now = seen + c.after;
    EXPECT_EQ(hub.availableDevices().size(), c.available ? 1u : 0u) << c.after.count();
    EXPECT_EQ(hub.available(*s), c.available);
  }

  // Waiting: a job in the session and a phone silent longer than 4 s.
  *now = seen + 4000ms;
  // At this point the session has no job, so silence alone isn't waiting. With the job added
  // below, exactly 4000 ms is still not enough, while 4001 ms is.
  EXPECT_FALSE(hub.waitingDevices());
  auto j = std::make_shared<driveJob>();
  j->command.id = "j";
  // Placed straight into the session's map, so no requester coroutine is needed.
  s->jobs["j"] = j;
  EXPECT_FALSE(hub.waitingDevices());
  *now = seen + 4001ms;
  ASSERT_TRUE(hub.waitingDevices());
  EXPECT_EQ(*hub.waitingDevices(), std::vector<std::string>{dev});

  // The activity shows at 3900 ms and is gone at 4000 ms, so unlike the other two windows this one
  // excludes its end. The job is still there and the grant is 7901 ms old, yet driveWaiting is
  // null: a recent transfer keeps the device off that list.
  hub.record(*s, "从手机读取", "/DCIM/a.jpg", 100, 40);
  auto at = *now;
  *now = at + 3900ms;
  jsonWriter w;
  w.beginObject();
  hub.writeStateFields(w);
  w.endObject();
  EXPECT_EQ(w.text(),
            R"({"driveActivity":{")" + dev +
                R"(":{"label":"从手机读取","name":"a.jpg","bytes":100,"done":40}},"driveAvailable":[")" +
                dev + R"("],"driveWaiting":null})");
  *now = at + 4000ms;
  EXPECT_TRUE(hub.activities().empty());
  s->jobs.clear();
}

TEST(DriveViews, MountsAndChanges) {
  driveHub hub("/tmp/spool", driveTimings{});
  struct fakeMount : driveMountHandle {
    bool closed = false;
    void close() override { closed = true; }
  };
  int started = 0;
  auto start = [&](const std::shared_ptr<driveSession>&)
      -> std::expected<std::shared_ptr<driveMountHandle>, std::string> {
    ++started;
    return std::make_shared<fakeMount>();
  };
  // Without a session the call succeeds with a null handle and doesn't run start, as the count of
  // 1 below confirms.
  EXPECT_EQ(*hub.mount(dev, start), nullptr);
  hub.grant(dev, tok, true);
  EXPECT_TRUE(hub.changes().empty());  // never mounted
  auto m = *hub.mount(dev, start);
  ASSERT_TRUE(m);
  EXPECT_EQ(*hub.mount(dev, start), m);
  EXPECT_EQ(started, 1);
  hub.changed(dev, tok);
  EXPECT_EQ(hub.changes(), (std::map<std::string, std::uint64_t>{{dev, 1}}));
  // A new mode replaces the session and closes the mount that belonged to the old one. m keeps the
  // closed handle alive, so its flag can be read and the next mount can't reuse its address.
  hub.grant(dev, tok, false);
  EXPECT_TRUE(static_cast<fakeMount&>(*m).closed);
  EXPECT_NE(*hub.mount(dev, start), m);
}

// Trailing slashes are ignored, a path of slashes alone stays "/", and an empty path becomes ".".
TEST(DriveViews, BaseNames) {
  struct {
    std::string in, out;
  } cases[] = {{"", "."},         {"/", "/"}, {"///", "/"},
               {"/a/b/", "b"},    {"x", "x"}, {"/DCIM/a.jpg", "a.jpg"},
               {"/DCIM/", "DCIM"}};
  for (auto& c : cases) EXPECT_EQ(driveBaseName(c.in), c.out) << c.in;
}

// Bad entries are skipped one by one: an unknown key, a value that isn't a number and a negative
// value leave the defaults alone, and the entries after them still apply.
TEST(DriveViews, TimingsFromTheTestHook) {
  driveTimings t;
  t.apply("poll=2000,available=1500,bogus=1,attempt=x,waiting=-5,put=7");
  EXPECT_EQ(t.poll, 2000ms);
  EXPECT_EQ(t.available, 1500ms);
  EXPECT_EQ(t.attempt, 12000ms);
  EXPECT_EQ(t.waiting, 4000ms);
  EXPECT_EQ(t.put, 7ms);
  driveTimings d;
  EXPECT_EQ(d.readOverall, 50000ms);
  EXPECT_EQ(d.write, 12000ms);
  EXPECT_EQ(d.activity, 4000ms);
}

}  // namespace
