// The drive's file system over phone jobs, with a phone that answers from memory: how many jobs
// each step costs, what the jobs carry, the names that never reach the phone, staged uploads and
// their kept copies, entity tags, and the pruning of time validators.
#include "engine/drive_fs.hpp"
#include "engine/drive_validators.hpp"
#include "engine/finder_history.hpp"
#include "engine/finder_serve.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <set>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ostrane;
using namespace std::chrono_literals;

namespace {

const std::string dev = "0123456789abcdef0123456789abcdef";
const std::string tok = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::string sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

// A phone that answers jobs from files and folders held in memory.
struct fakePhone {
  std::mutex mu;
  std::map<std::string, std::string> files;     // path -> content
  std::map<std::string, std::string> listings;  // folder path -> raw "list" answer
  std::vector<driveCommand> jobs;
  std::vector<std::string> payloads;   // the bytes each "put" carried
  std::string putCode;                 // "X-Drive-Error" for puts
  std::size_t readShortBy = 0;         // answer reads this many bytes short
  std::set<std::int64_t> failReadsAt;  // reads at these offsets are answered "io"
  // Read jobs held back: until readBatch of them are taken (or no further job comes), then
  // answered newest first; reads taken after the first answerReads are never answered.
  std::size_t readBatch = 0;
  std::size_t answerReads = SIZE_MAX;
  std::size_t readsTaken = 0;
  std::vector<std::shared_ptr<driveJob>> held, silenced;
  std::size_t mostHeld = 0;

  // False when the job is to be answered at once.
  bool hold(const std::shared_ptr<driveJob>& j) {
    std::lock_guard lock(mu);
    if (j->command.op != "read") return false;
    if (++readsTaken > answerReads) {
      silenced.push_back(j);
      return true;
    }
    if (readBatch == 0) return false;
    held.push_back(j);
    mostHeld = std::max(mostHeld, held.size());
    return true;
  }
  // The held reads that are due, newest first: a whole batch, or what is held when no job came.
  std::vector<std::shared_ptr<driveJob>> due(bool idle) {
    std::lock_guard lock(mu);
    if (held.empty() || (!idle && held.size() < readBatch)) return {};
    std::vector<std::shared_ptr<driveJob>> out(held.rbegin(), held.rend());
    held.clear();
    return out;
  }

  driveResult answer(const driveJob& job) {
    std::lock_guard lock(mu);
    const auto& c = job.command;
    jobs.push_back(c);
    if (c.op == "stat") {
      if (listings.count(c.path))
        return {R"({"name":")" + driveBaseName(c.path) + R"(","directory":true,"modified":5})", ""};
      auto it = files.find(c.path);
      if (it == files.end()) return {"", "missing"};
      return {R"({"Name":")" + driveBaseName(c.path) + R"(","SIZE":)" + std::to_string(it->second.size()) +
                  R"(,"modified":1000,"version":"a1","extra":[1]})",
              ""};
    }
    if (c.op == "list") {
      auto it = listings.find(c.path);
      return it == listings.end() ? driveResult{"", "missing"} : driveResult{it->second, ""};
    }
    if (c.op == "read") {
      if (failReadsAt.count(c.offset)) return {"", "io"};
      auto& data = files.at(c.path);
      auto n = std::min<std::int64_t>(c.size, static_cast<std::int64_t>(data.size()) - c.offset);
      if (n > static_cast<std::int64_t>(readShortBy)) n -= static_cast<std::int64_t>(readShortBy);
      return {data.substr(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(n)), ""};
    }
    if (c.op == "put") {
      std::string bytes(static_cast<std::size_t>(c.size), '\0');
      EXPECT_EQ(::pread(job.payload->fd(), bytes.data(), bytes.size(), 0), c.size);
      payloads.push_back(bytes);
      if (!putCode.empty()) return {"", putCode};
      bool same = files.count(c.path) && files[c.path] == bytes;
      files[c.path] = bytes;
      return {same ? R"({"unchanged":true})" : "", ""};
    }
    return {"", ""};
  }

  std::map<std::string, int> counts() {
    std::lock_guard lock(mu);
    std::map<std::string, int> out;
    for (auto& j : jobs) ++out[j.op];
    return out;
  }
};

class DriveFS : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("drive-fs-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "spool");
    hub_ = std::make_unique<driveHub>((root_ / "spool").string());
    hub_->grant(dev, tok, true);
    session_ = hub_->session(dev, tok);
    fs_ = std::make_unique<driveFS>(*hub_, session_, cache_);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    phoneLoop_ = spawn(phoneLoop());
  }
  void TearDown() override {
    stop_ = true;
    phoneLoop_.get();
    hub_->close();
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(root_);
  }

  net::awaitable<void> phoneLoop() {
    while (!stop_) {
      driveContext ctx{steadyClock::now() + 50ms, nullptr};
      auto p = co_await hub_->take(session_, ctx);
      if (p.end == drivePoll::job && !phone_.hold(p.taken)) hub_->deliver(p.taken, phone_.answer(*p.taken));
      for (auto& j : phone_.due(p.end != drivePoll::job)) hub_->deliver(j, phone_.answer(*j));
    }
  }

  template <class T>
  std::future<T> spawn(net::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(io_), std::move(a), asio::use_future);
  }
  template <class T>
  T run(net::awaitable<T> a) {
    return spawn(std::move(a)).get();
  }

  webdav::Context context() { return webdav::Context{req_, values_}; }

  // The reads of an announced span as the handler makes them: front to back, one piece at a time.
  webdav::Result<std::string> readSpan(webdav::ReadFile& file, std::uint64_t from, std::uint64_t length) {
    file.willRead(from, length);
    std::string got;
    std::string buf(driveReadPiece, '\0');
    while (got.size() < length) {
      auto want = std::min<std::uint64_t>(buf.size(), length - got.size());
      auto n = run(file.read(from + got.size(), std::span<char>(buf.data(), want)));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    return got;
  }

  // The read jobs asked for, once no new one came for a while: every one is answered by then.
  std::size_t settledReads() {
    auto asked = [this] { return static_cast<std::size_t>(phone_.counts()["read"]); };
    auto before = asked();
    for (int i = 0; i < 100; ++i, before = asked()) {
      std::this_thread::sleep_for(200ms);
      if (asked() == before) break;
    }
    return before;
  }

  // A reader that opens the file now gets every byte of it.
  void expectFreshReadGets(const std::string& path, const std::string& data) {
    auto file = run(fs_->openRead(context(), path));
    ASSERT_TRUE(file);
    auto got = readSpan(**file, 0, data.size());
    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == data);
  }

  fs::path root_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::unique_ptr<driveHub> hub_;
  std::shared_ptr<driveSession> session_;
  finderCache cache_;
  std::unique_ptr<driveFS> fs_;
  fakePhone phone_;
  std::atomic<bool> stop_{false};
  std::future<void> phoneLoop_;
  net::Request req_;
  webdav::Values values_;
};

TEST_F(DriveFS, PropertyQueryOfAHundredEntriesCostsOneStatAndOneList) {
  std::string listing = "[";
  for (int i = 0; i < 100; ++i)
    listing += (i ? "," : "") + std::string(R"({"name":"f)") + std::to_string(i) + R"(","size":)" +
               std::to_string(i) + "}";
  phone_.listings["/many"] = listing + "]";
  values_.set(std::make_shared<driveMetadata>());
  auto ctx = context();
  auto folder = run(fs_->stat(ctx, "/many"));
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isFolder);
  auto entries = run(fs_->list(ctx, "/many/"));
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 100u);
  // What the listing told is not asked again within the request.
  for (int i = 0; i < 100; ++i) {
    auto info = run(fs_->stat(ctx, "//many//f" + std::to_string(i)));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->size, static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(phone_.counts(), (std::map<std::string, int>{{"list", 1}, {"stat", 1}}));
}

TEST_F(DriveFS, ListingsShowOnlyCleanNames) {
  phone_.listings["/d"] =
      R"([{"name":"a/b"},{"name":".."},{"name":"."},{"name":""},{"name":".DS_Store"},{"name":"._x"},)"
      R"({"name":"x\ny"},{"name":"neg","size":-1},{"name":"ok","size":3},{"name":"sub","directory":true}])";
  auto meta = std::make_shared<driveMetadata>();
  values_.set(meta);
  auto entries = run(fs_->list(context(), "/d"));
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.name);
  // An item with a negative size is shown, but not remembered for later looks.
  EXPECT_EQ(names, (std::vector<std::string>{"neg", "ok", "sub"}));
  EXPECT_EQ(entries->front().size, 0u);
  EXPECT_FALSE(meta->entries.contains("/d/neg"));
  EXPECT_TRUE(meta->entries.contains("/d/ok"));
  phone_.listings["/bad"] = R"({"not":"a list"})";
  EXPECT_EQ(run(fs_->list(context(), "/bad")).error(), webdav::Error::upstream);
}

TEST_F(DriveFS, ReadsComeInPiecesOfOneMebibyte) {
  std::string data(3 * 1048576, '\0');
  std::mt19937 rng(7);
  for (auto& c : data) c = static_cast<char>(rng());
  phone_.files["/big.bin"] = data;
  auto file = run(fs_->openRead(context(), "/big.bin"));
  ASSERT_TRUE(file);
  std::string got;
  std::string buf(32768, '\0');
  for (;;) {
    auto n = run((*file)->read(got.size(), std::span<char>(buf.data(), buf.size())));
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == data);
  std::vector<std::pair<std::int64_t, std::int64_t>> reads;
  for (auto& j : phone_.jobs)
    if (j.op == "read") {
      reads.emplace_back(j.offset, j.size);
      EXPECT_EQ(j.total, 3 * 1048576);
      EXPECT_FALSE(j.inspect);
    }
  EXPECT_EQ(reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                       {0, 1048576}, {1048576, 1048576}, {2097152, 1048576}}));
  // The reads were recorded as the session's activity.
  auto activity = hub_->activities();
  ASSERT_TRUE(activity.count(dev));
  EXPECT_EQ(activity[dev].label, "从手机读取");
  EXPECT_EQ(activity[dev].done, 3 * 1048576);
}

TEST_F(DriveFS, ShortReadAnswersAreUsedAndTheRestAskedAgain) {
  phone_.files["/s.txt"] = "0123456789";
  phone_.readShortBy = 4;
  auto file = run(fs_->openRead(context(), "/s.txt"));
  ASSERT_TRUE(file);
  std::string buf(10, '\0');
  auto n = run((*file)->read(0, std::span<char>(buf.data(), 10)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 6u);
  n = run((*file)->read(6, std::span<char>(buf.data(), 10)));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.data(), *n), "6789");
  EXPECT_EQ(phone_.jobs.back().offset, 6);
  // Past the end: no job.
  auto jobs = phone_.jobs.size();
  EXPECT_EQ(*run((*file)->read(10, std::span<char>(buf.data(), 10))), 0u);
  EXPECT_EQ(phone_.jobs.size(), jobs);
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::string data(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

using pieces = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (offset, size) of read jobs

pieces readJobs(fakePhone& phone) {
  std::lock_guard lock(phone.mu);
  pieces out;
  for (auto& j : phone.jobs)
    if (j.op == "read") out.emplace_back(j.offset, j.size);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DriveFS, AnnouncedReadKeepsPiecesInFlightAndAnswersInOrder) {
  constexpr std::int64_t MiB = 1048576;
  // More pieces than are kept in flight, the last one short.
  constexpr std::int64_t whole = driveReadAhead + 1;
  auto data = randomBytes(whole * MiB + 1234, 11);
  phone_.files["/big.bin"] = data;
  // The phone answers only once it holds as many reads as are kept in flight, newest first.
  phone_.readBatch = driveReadAhead;
  auto file = run(fs_->openRead(context(), "/big.bin"));
  ASSERT_TRUE(file);
  auto got = readSpan(**file, 0, data.size());
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(phone_.mostHeld, driveReadAhead);
  pieces expected;
  for (std::int64_t k = 0; k < whole; ++k) expected.emplace_back(k * MiB, MiB);
  expected.emplace_back(whole * MiB, 1234);
  EXPECT_EQ(readJobs(phone_), expected);
  for (auto& j : phone_.jobs) {
    if (j.op == "read") {
      EXPECT_EQ(j.total, whole * MiB + 1234);
    }
  }
}

TEST_F(DriveFS, AnnouncedSpanIsNeverReadBeyond) {
  constexpr std::int64_t MiB = 1048576;
  const std::int64_t size = 4 * MiB + 10;
  phone_.files["/f.bin"] = randomBytes(static_cast<std::size_t>(size), 5);
  struct {
    std::int64_t from, length;
    pieces jobs;
  } cases[] = {
      {MiB + MiB / 2, 2 * MiB, {{MiB + MiB / 2, MiB}, {2 * MiB + MiB / 2, MiB}}},
      {10, 3, {{10, 3}}},
      {size - 5, 5, {{size - 5, 5}}},
      {size - 2, 100, {{size - 2, 2}}},  // a span past the end stops at the end
      {0, size, {{0, MiB}, {MiB, MiB}, {2 * MiB, MiB}, {3 * MiB, MiB}, {4 * MiB, 10}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + "+" + std::to_string(c.length));
    {
      std::lock_guard lock(phone_.mu);
      phone_.jobs.clear();
    }
    auto file = run(fs_->openRead(context(), "/f.bin"));
    ASSERT_TRUE(file);
    auto got = readSpan(**file, static_cast<std::uint64_t>(c.from), static_cast<std::uint64_t>(c.length));
    ASSERT_TRUE(got);
    auto expected =
        phone_.files["/f.bin"].substr(static_cast<std::size_t>(c.from), static_cast<std::size_t>(c.length));
    EXPECT_TRUE(*got == expected);
    file->reset();
    std::this_thread::sleep_for(100ms);  // a job sent too far would be answered by now
    EXPECT_EQ(readJobs(phone_), c.jobs);
  }
}

TEST_F(DriveFS, FailedPieceInTheMiddleFailsTheRead) {
  constexpr std::int64_t MiB = 1048576;
  auto data = randomBytes(6 * MiB, 3);
  phone_.files["/f.bin"] = data;
  phone_.failReadsAt = {2 * MiB};
  auto file = run(fs_->openRead(context(), "/f.bin"));
  ASSERT_TRUE(file);
  (*file)->willRead(0, data.size());
  std::string buf(MiB, '\0');
  for (std::int64_t at : {std::int64_t{0}, MiB}) {
    auto n = run((*file)->read(static_cast<std::uint64_t>(at), std::span<char>(buf.data(), buf.size())));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<std::size_t>(MiB));
    EXPECT_TRUE(std::string_view(buf.data(), *n) ==
                std::string_view(data).substr(static_cast<std::size_t>(at), *n));
  }
  // Neither end of file nor a short piece: the reader learns the read failed.
  auto n = run((*file)->read(2 * MiB, std::span<char>(buf.data(), buf.size())));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), webdav::Error::upstream);
}

TEST_F(DriveFS, ReaderGoneMidReadLeavesNoJobBehind) {
  constexpr std::int64_t MiB = 1048576;
  // Exactly as many pieces as are kept in flight.
  constexpr std::int64_t size = driveReadAhead * MiB;
  phone_.files["/f.bin"] = randomBytes(size, 9);
  auto silenced = [this] {
    std::lock_guard lock(phone_.mu);
    return phone_.silenced;
  };
  auto waitFor = [](auto done) {
    for (auto end = steadyClock::now() + 5s; steadyClock::now() < end; std::this_thread::sleep_for(5ms))
      if (done()) return true;
    return done();
  };
  auto allGone = [&] {
    for (auto& j : silenced())
      if (hub_->job(session_, j->command.id)) return false;
    return true;
  };

  // The client's connection closes while its read waits for the phone.
  net::Cancellation gone;
  req_.cancellation = &gone;
  phone_.answerReads = 0;
  {
    auto file = run(fs_->openRead(context(), "/f.bin"));
    ASSERT_TRUE(file);
    (*file)->willRead(0, size);
    std::string buf(MiB, '\0');
    auto pending = spawn((*file)->read(0, std::span<char>(buf.data(), buf.size())));
    ASSERT_TRUE(waitFor([&] { return silenced().size() == driveReadAhead; }));
    gone.cancel();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto n = pending.get();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), webdav::Error::canceled);
    EXPECT_TRUE(waitFor(allGone));
  }
  req_.cancellation = nullptr;

  // The handler closes the file (its client stopped reading) with pieces still in flight; the
  // phone's answers arriving afterwards go nowhere.
  {
    std::lock_guard lock(phone_.mu);
    phone_.silenced.clear();
    phone_.readsTaken = 0;
    phone_.answerReads = 1;
  }
  auto file = run(fs_->openRead(context(), "/f.bin"));
  ASSERT_TRUE(file);
  (*file)->willRead(0, size);
  std::string buf(MiB, '\0');
  ASSERT_TRUE(run((*file)->read(0, std::span<char>(buf.data(), buf.size()))));
  ASSERT_TRUE(waitFor([&] { return silenced().size() == driveReadAhead - 1; }));
  file->reset();
  EXPECT_TRUE(waitFor(allGone));
  for (auto& j : silenced()) hub_->deliver(j, phone_.answer(*j));
  std::this_thread::sleep_for(50ms);
}

// Readers that stop taking bytes keep what was sent ahead for them. Together the reads of one
// server hold at most driveServerPieces pieces, so stalled readers pin a bounded amount of
// memory; a read that comes after them still gets every byte, and the pieces count again once
// their readers are gone.
TEST_F(DriveFS, StalledReadersShareOneServerBudgetOfPiecesInFlight) {
  constexpr std::int64_t MiB = 1048576;
  constexpr std::int64_t size = (driveReadAhead + 4) * MiB;
  constexpr std::size_t readers = 6;
  const auto data = randomBytes(size, 4);
  phone_.files["/f.bin"] = data;

  std::vector<std::unique_ptr<webdav::ReadFile>> stalled;
  std::string buf(MiB, '\0');
  for (std::size_t i = 0; i < readers; ++i) {
    auto file = run(fs_->openRead(context(), "/f.bin"));
    ASSERT_TRUE(file);
    (*file)->willRead(0, size);
    auto n = run((*file)->read(0, std::span<char>(buf.data(), buf.size())));  // one piece, then no more
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, static_cast<std::size_t>(MiB));
    stalled.push_back(std::move(*file));
  }
  // Each read alone would keep driveReadAhead pieces: readers * (driveReadAhead + 1) jobs. Here
  // two reads may keep theirs, the others only the piece they wait for (and the one taken).
  EXPECT_LE(settledReads(), 2 * driveReadAhead + 2 * readers);
  EXPECT_LE(fs_->pieces()->used(), driveServerPieces);

  expectFreshReadGets("/f.bin", data);

  stalled.clear();
  for (auto end = steadyClock::now() + 5s; fs_->pieces()->used() > 0 && steadyClock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(fs_->pieces()->used(), 0u);
  // With the budget free again, one read keeps its full depth.
  {
    std::lock_guard lock(phone_.mu);
    phone_.jobs.clear();
    phone_.readBatch = driveReadAhead;
    phone_.mostHeld = 0;
  }
  auto again = run(fs_->openRead(context(), "/f.bin"));
  ASSERT_TRUE(again);
  auto got = readSpan(**again, 0, size);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == data);
  EXPECT_EQ(phone_.mostHeld, driveReadAhead);
}

// Many readers that each took the head of a file and stopped, as the handler reads (views of the
// first piece), hold together no more than a bounded amount of memory: not a piece or two each.
// A reader after them still gets every byte, and the last stalled reader still gets its own.
TEST_F(DriveFS, ManyStalledReadersTogetherHoldABoundedAmount) {
  constexpr std::size_t MiB = 1048576;
  constexpr std::size_t size = 6 * MiB;
  constexpr std::size_t readers = 80;
  const auto data = randomBytes(size, 5);
  phone_.files["/f.bin"] = data;
  auto inUse = [] {
    auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  auto before = inUse();
  std::vector<std::unique_ptr<webdav::ReadFile>> stalled;
  for (std::size_t i = 0; i < readers; ++i) {
    auto file = run(fs_->openRead(context(), "/f.bin"));
    ASSERT_TRUE(file);
    (*file)->willRead(0, size);
    auto head = run((*file)->view(0, driveReadPiece));
    ASSERT_TRUE(head);
    ASSERT_FALSE(head->empty());
    EXPECT_EQ(*head, std::string_view(data).substr(0, head->size()));
    stalled.push_back(std::move(*file));
  }
  settledReads();
  auto held = inUse() - before;
  // A piece and the next one each would be 160 MiB; the bound is a few dozen pieces.
  EXPECT_LT(held, 64 * MiB) << held / MiB << " MiB held by " << readers << " stalled readers";

  expectFreshReadGets("/f.bin", data);
  // A stalled reader whose piece went to others asks for it again when it goes on.
  auto& first = *stalled.front();
  std::string rest;
  for (std::uint64_t at = 0; at < size;) {
    auto part = run(first.view(at, driveReadPiece));
    ASSERT_TRUE(part);
    ASSERT_FALSE(part->empty());
    rest.append(*part);
    at += part->size();
  }
  EXPECT_TRUE(rest == data);
}

TEST_F(DriveFS, BadPathsAndMetadataNamesCostNoJob) {
  auto ctx = context();
  std::string longPath = "/" + std::string(4096, 'a');
  struct {
    std::string path;
    webdav::Error stat;
  } cases[] = {
      {longPath, webdav::Error::permission},       {"/a\\b", webdav::Error::permission},
      {"/a/../b", webdav::Error::permission},      {"/x/.DS_Store", webdav::Error::notFound},
      {"/x/._photo.jpg", webdav::Error::notFound}, {"/.Trashes/y", webdav::Error::notFound},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(run(fs_->stat(ctx, c.path)).error(), c.stat);
  }
  EXPECT_TRUE(run(fs_->remove(ctx, "/x/.DS_Store")));
  EXPECT_EQ(run(fs_->remove(ctx, "/")).error(), webdav::Error::permission);
  EXPECT_EQ(run(fs_->mkdir(ctx, "/x/.fseventsd")).error(), webdav::Error::permission);
  EXPECT_EQ(run(fs_->rename(ctx, "/x/a", "/x/.DS_Store")).error(), webdav::Error::permission);
  EXPECT_EQ(run(fs_->rename(ctx, "/x/._a", "/x/a")).error(), webdav::Error::permission);
  // An upload of a metadata file is taken and dropped.
  values_.set(std::make_shared<driveBody>());
  auto up = run(fs_->create(ctx, "/x/._photo.jpg"));
  ASSERT_TRUE(up);
  ASSERT_TRUE(run((*up)->write("resource fork")));
  EXPECT_TRUE(run((*up)->commit()));
  EXPECT_TRUE(phone_.jobs.empty());
  EXPECT_TRUE(fs::is_empty(root_ / "spool"));
  // A path long by one byte less is taken: "/" and 4095 bytes.
  run(fs_->stat(ctx, "/" + std::string(4095, 'a')));
  EXPECT_EQ(phone_.jobs.size(), 1u);
}

TEST_F(DriveFS, UploadIsStagedHashedAndSentAsOnePut) {
  values_.set(std::make_shared<driveBody>());
  auto ctx = context();
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "line " + std::to_string(i) + "\n";
  auto up = run(fs_->create(ctx, "/docs/a.txt"));
  ASSERT_TRUE(up);
  EXPECT_FALSE(fs::is_empty(root_ / "spool"));  // staged in the spool folder
  for (std::size_t at = 0; at < body.size(); at += 1000)
    ASSERT_TRUE(run((*up)->write(std::string_view(body).substr(at, 1000))));
  EXPECT_TRUE(phone_.jobs.empty());  // nothing reaches the phone before the body is complete
  auto done = run((*up)->commit());
  ASSERT_TRUE(done);
  ASSERT_EQ(phone_.jobs.size(), 1u);
  auto& put = phone_.jobs[0];
  EXPECT_EQ((put.op), "put");
  EXPECT_EQ(put.path, "/docs/a.txt");
  EXPECT_EQ(put.size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(put.digest, sha256Hex(body));
  EXPECT_EQ(phone_.payloads[0], body);
  EXPECT_TRUE(fs::is_empty(root_ / "spool"));
  // An abandoned upload sends nothing and leaves nothing behind.
  auto cut = run(fs_->create(ctx, "/docs/b.txt"));
  ASSERT_TRUE(cut);
  ASSERT_TRUE(run((*cut)->write("partial")));
  run((*cut)->abort());
  cut->reset();
  EXPECT_EQ(phone_.jobs.size(), 1u);
  EXPECT_TRUE(fs::is_empty(root_ / "spool"));
}

TEST_F(DriveFS, FailedJournaledUploadKeepsACopy) {
  auto journal = finderJournal::open(root_.string());
  ASSERT_TRUE(journal);
  phone_.putCode = "permission";
  auto op = std::make_shared<finderOp>();
  op->journal = journal->get();
  op->entry.id = std::string(32, 'c');
  op->entry.path = "/p.jpg";
  values_.set(op);
  values_.set(std::make_shared<driveBody>());
  auto up = run(fs_->create(context(), "/p.jpg"));
  ASSERT_TRUE(up);
  ASSERT_TRUE(run((*up)->write("jpeg bytes")));
  EXPECT_EQ(run((*up)->commit()).error(), webdav::Error::permission);
  EXPECT_TRUE(op->entry.staged);
  EXPECT_FALSE(op->committed);
  std::ifstream kept(root_ / "finder-history" / (op->entry.id + ".jpg"));
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "jpeg bytes");
  EXPECT_TRUE(fs::is_empty(root_ / "spool"));

  // Taken by the phone: committed; the same bytes again are reported unchanged.
  phone_.putCode.clear();
  for (bool unchanged : {false, true}) {
    op->committed = op->unchanged = false;
    auto again = run(fs_->create(context(), "/p.jpg"));
    ASSERT_TRUE(again);
    ASSERT_TRUE(run((*again)->write("jpeg bytes")));
    ASSERT_TRUE(run((*again)->commit()));
    EXPECT_TRUE(op->committed);
    EXPECT_EQ(op->unchanged, unchanged);
  }
}

TEST_F(DriveFS, UploadFinishedAfterTheSessionEndedKeepsACopy) {
  auto journal = finderJournal::open(root_.string());
  ASSERT_TRUE(journal);
  auto op = std::make_shared<finderOp>();
  op->journal = journal->get();
  op->entry.id = std::string(32, 'e');
  op->entry.path = "/late.txt";
  values_.set(op);
  values_.set(std::make_shared<driveBody>());
  // A second phone's session, held by nothing but its hub once the upload has begun.
  const std::string other(32, '7');
  hub_->grant(other, tok, true);
  auto session = hub_->session(other, tok);
  driveFS files(*hub_, session, cache_);
  session.reset();
  auto up = run(files.create(context(), "/late.txt"));
  ASSERT_TRUE(up);
  ASSERT_TRUE(run((*up)->write("written before the end")));
  hub_->revoke(other, tok);
  EXPECT_EQ(run((*up)->commit()).error(), webdav::Error::permission);
  EXPECT_TRUE(op->entry.staged);
  std::ifstream kept(root_ / "finder-history" / (op->entry.id + ".txt"));
  std::string content((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(content, "written before the end");
  EXPECT_TRUE(fs::is_empty(root_ / "spool"));
}

TEST_F(DriveFS, FailedOpensAndReadsMarkTheJournalRow) {
  auto op = std::make_shared<finderOp>();
  values_.set(op);
  EXPECT_EQ(run(fs_->openRead(context(), "/none")).error(), webdav::Error::notFound);
  EXPECT_EQ(op->entry.reason, "missing");
  phone_.files["/r"] = "abc";
  auto file = run(fs_->openRead(context(), "/r"));
  ASSERT_TRUE(file);
  phone_.files.erase("/r");  // the phone loses the file: its read answer is an error
  phone_.files["/r"] = "";
  std::string buf(3, '\0');
  EXPECT_EQ(run((*file)->read(0, std::span<char>(buf.data(), 3))).error(), webdav::Error::incomplete);
  EXPECT_TRUE(op->readErr.load());
}

TEST_F(DriveFS, WritesOnAReadOnlySessionAndTheRootAreRefused) {
  values_.set(std::make_shared<driveBody>());
  EXPECT_EQ(run(fs_->create(context(), "/")).error(), webdav::Error::permission);
  hub_->grant(dev, tok, false);  // the same token in read-only mode is a new session
  driveFS readOnly(*hub_, hub_->session(dev, tok), cache_);
  EXPECT_EQ(run(readOnly.create(context(), "/a")).error(), webdav::Error::permission);
  // The old session ended: its file system asks nothing more.
  EXPECT_FALSE(run(fs_->stat(context(), "/a")));
}

TEST(DriveInfo, EntityTagsAndFileInfo) {
  struct {
    driveInfo info;
    std::string tag;
  } cases[] = {
      {{"a1", "x", 255, 1000, false}, "\"v-3e8-ff-6131\""},
      {{"\xff", "x", 0, -1000, false}, "\"v--3e8-0-ff\""},
      {{"", "x", 255, 1000, false}, ""},
  };
  for (auto& c : cases) {
    EXPECT_EQ(driveETag(c.info), c.tag);
    auto f = driveFileInfo(c.info);
    EXPECT_EQ(f.etag.value_or(""), c.tag);
  }
  auto f = driveFileInfo({"v", "photo.jpg", 7, -1500, false});
  EXPECT_EQ(f.contentType.value_or(""), "image/jpeg");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(f.modified.time_since_epoch()).count(),
            -1500);
  // Phone times far outside the clock's range are clamped, not wrapped.
  auto far = driveFileInfo({"", "x", 0, INT64_MAX, true});
  EXPECT_GT(far.modified, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(far.isFolder);
  auto parsed = parseDriveInfo(R"({"NAME":"a","Directory":true,"modified":null,"other":{}})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "a");
  EXPECT_TRUE(parsed->directory);
  EXPECT_FALSE(parseDriveInfo(R"({"size":"big"})"));
}

TEST(ReadValidators, TimeValidatorsStayOnlyForTheFirstVersion) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  auto request = [&](std::string path, std::string ifRange) {
    net::Request r;
    r.path = std::move(path);
    r.headers.set("If-Modified-Since", date);
    r.headers.set("If-None-Match", "\"x\"");
    r.headers.set("Range", "bytes=0-1");
    r.headers.set("If-Range", std::move(ifRange));
    return r;
  };
  struct {
    std::string path, tag, ifRange;
    bool keepsSince, keepsRange;
  } steps[] = {
      {"/P/a", "\"v1\"", date, false, false},     // first read of the path
      {"/P/a", "\"v1\"", date, true, true},       // same version again
      {"/P/a", "\"v2\"", "\"v2\"", false, true},  // changed: an entity-tag If-Range stays
      {"/P/a", "\"v2\"", "Sunday, 06-Nov-94 08:49:37 GMT", false, false},  // still changed
      {"/P/b", "", "Sun Nov  6 08:49:37 1994", false, false},              // no version
      {"/P/b", "", date, false, false},
      {"/P/c", "\"v\"", "\"v\"", false, true},
  };
  readValidators v;
  for (auto& s : steps) {
    SCOPED_TRACE(s.path + " " + s.tag + " " + s.ifRange);
    auto r = request(s.path, s.ifRange);
    validateRead(v, r, s.tag);
    EXPECT_EQ(r.headers.has("If-Modified-Since"), s.keepsSince);
    EXPECT_EQ(r.headers.has("Range"), s.keepsRange);
    EXPECT_TRUE(r.headers.has("If-None-Match"));
  }
  EXPECT_EQ(v.size(), 2u);  // paths without a version get no entry
  readValidators full;
  for (std::size_t i = 0; i < readValidators::limit + 10; ++i)
    full.seenBefore("/p" + std::to_string(i), "\"t\"");
  EXPECT_EQ(full.size(), readValidators::limit);
  EXPECT_FALSE(full.seenBefore("/p4100", "\"t\""));  // never entered, so never kept
}

}  // namespace
