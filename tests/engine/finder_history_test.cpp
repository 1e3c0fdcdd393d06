// The Finder journal: line format, batches, read folding, resolve, clear and replay.
#include "engine/finder_history.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ostrane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test writes to a journal in its own folder and compares both the rows in memory and the raw
// lines on disk. The time zone is fixed to UTC so that the written times don't depend on the
// machine.
class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC0", 1);
    tzset();
    root = fs::temp_directory_path() / ("journal-" + randomHex(6));
    fs::create_directories(root);
    reopen();
  }
  void TearDown() override { fs::remove_all(root); }
  // Opening replays the file, so this stands for a restart of the program.
  void reopen() {
    auto j = finderJournal::open(root.string());
    ASSERT_TRUE(j.has_value()) << j.error().text;
    journal = std::move(*j);
  }
  std::string events() {
    std::ifstream f(root / "finder-history" / "events.jsonl");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::size_t lines() {
    auto e = events();
    return static_cast<std::size_t>(std::count(e.begin(), e.end(), '\n'));
  }
  // The group stays empty; finish decides it.
  finderEntry row(std::string method, sysTime start, sysTime end, int status, std::string path = "/a.txt") {
    finderEntry e;
    e.id = randomHex(16);
    e.owner = std::string(32, 'd');
    e.deviceName = "Pixel";
    e.path = std::move(path);
    e.method = std::move(method);
    e.start = start;
    e.end = end;
    e.status = status;
    return e;
  }
  fs::path root;
  std::unique_ptr<finderJournal> journal;
  sysTime t0 = sysTime{} + std::chrono::seconds(1765900000);
};

TEST_F(Journal, LineFormatMatchesFixture) {
  finderEntry e = row("GET", t0, t0 + 1500ms, 404, "/DCIM/<a>&b.jpg");
  e.id = "0123456789abcdef0123456789abcdef";
  e.reason = "missing";
  ASSERT_TRUE(journal->finish(e).has_value());
  EXPECT_EQ(events(),
            "{\"id\":\"0123456789abcdef0123456789abcdef\",\"group\":\"0123456789abcdef0123456789abcdef\","
            "\"owner\":\"dddddddddddddddddddddddddddddddd\",\"deviceName\":\"Pixel\","
            "\"path\":\"/DCIM/\\u003ca\\u003e\\u0026b.jpg\",\"method\":\"GET\","
            "\"start\":\"2025-12-16T15:46:40Z\",\"end\":\"2025-12-16T15:46:41.5Z\",\"status\":404,"
            "\"staged\":false,\"reason\":\"missing\",\"resolved\":false}\n");
}

// The gap runs from the end of the previous upload, not from the start of the batch. The uploads
// cover 0 to 0.5 s, 2.5 to 3 s and 5 to 5.5 s, each 2 s after the last, so the third joins
// although it starts 5 s after the first. The late one starts at 8.5 s, a gap of 3 s.
TEST_F(Journal, UploadsWithin2SecondsShareABatch) {
  sysTime t = t0;
  std::vector<finderEntry> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(row("PUT", t, t + 500ms, 201, "/f" + std::to_string(i)));
    ASSERT_TRUE(journal->finish(rows.back()).has_value());
    t += 2500ms;  // starts 2 s after the previous end
  }
  auto late = row("PUT", t + 1s, t + 2s, 201, "/late");  // 3 s after the third ended
  ASSERT_TRUE(journal->finish(late).has_value());
  auto list = journal->list();
  ASSERT_EQ(list.size(), 4u);
  // The list has the newest row first, so index 0 is the late upload.
  EXPECT_EQ(list[0].id, late.id);
  EXPECT_EQ(list[0].group, late.id);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(list[i].group, rows[0].id);
}

// Failures of the same file fold into the first row, which keeps its id and takes the later end:
// ends at 1, 21 and 31 s give one row ending at 31 s. The file still gets a line for each of the
// three, but none for the older failure.
TEST_F(Journal, RepeatedReadFailuresFoldAndAWholeReadResolves) {
  auto first = row("GET", t0, t0 + 1s, 404);
  first.reason = "missing";
  ASSERT_TRUE(journal->finish(first).has_value());
  for (int i = 2; i <= 3; ++i) {
    auto again = row("GET", t0 + std::chrono::seconds(i * 10), t0 + std::chrono::seconds(i * 10 + 1), 500);
    again.reason = "source";
    ASSERT_TRUE(journal->finish(again).has_value());
  }
  auto older = row("GET", t0, t0 + 500ms, 404);  // ends before the pending one: nothing written
  older.reason = "missing";
  ASSERT_TRUE(journal->finish(older).has_value());
  auto list = journal->list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, first.id);
  EXPECT_EQ(list[0].group, first.id);
  EXPECT_EQ(list[0].end, t0 + 31s);
  EXPECT_EQ(lines(), 3u);
  journal->resolveRead(first.owner, "/other", t0 + 60s);   // another file: untouched
  // A read that started at 5 s says nothing about a failure that ended at 31 s, so the row stays
  // open. The one at 60 s started after it and settles it.
  journal->resolveRead(first.owner, first.path, t0 + 5s);  // started before the failure ended
  EXPECT_FALSE(journal->list()[0].resolved);
  journal->resolveRead(first.owner, first.path, t0 + 60s);
  EXPECT_TRUE(journal->list()[0].resolved);
  // A new failure after the resolution starts a new row.
  auto later = row("GET", t0 + 90s, t0 + 91s, 404);
  later.reason = "missing";
  ASSERT_TRUE(journal->finish(later).has_value());
  EXPECT_EQ(journal->list().size(), 2u);
}

// Only a failed row can be resolved: a successful one is a conflict and an unknown id isn't found.
// Resolving twice succeeds but writes a single line, so a repeated click does no harm. The kept
// copy is deleted, and the row no longer counts as staged.
TEST_F(Journal, ResolveRules) {
  auto ok = row("PUT", t0, t0 + 1s, 201);
  auto failed = row("PUT", t0 + 10s, t0 + 11s, 502, "/x/a.tar.gz");
  failed.staged = true;
  ASSERT_TRUE(journal->finish(ok).has_value());
  ASSERT_TRUE(journal->finish(failed).has_value());
  { std::ofstream(journal->payload(failed)) << "kept"; }
  EXPECT_TRUE(journal->resolve(ok.id).error().is(fixedError::conflict));
  EXPECT_TRUE(journal->resolve(std::string(32, '0')).error().is(fixedError::notFound));
  auto before = lines();
  EXPECT_TRUE(journal->resolve(failed.id).has_value());
  EXPECT_TRUE(journal->resolve(failed.id).has_value());
  EXPECT_EQ(lines(), before + 1);
  EXPECT_FALSE(fs::exists(journal->payload(failed)));
  auto rows = journal->list();
  EXPECT_TRUE(rows[0].resolved);
  EXPECT_FALSE(rows[0].staged);
}

TEST_F(Journal, ClearKeepsUnsettledAndStagedRows) {
  auto done = row("PUT", t0, t0 + 1s, 201);
  auto failed = row("PUT", t0 + 10s, t0 + 11s, 500, "/b");
  auto staged = row("PUT", t0 + 20s, t0 + 21s, 500, "/c");
  staged.staged = true;
  auto read = row("GET", t0, t0 + 1s, 404, "/d");
  read.reason = "missing";
  for (auto* r : {&done, &failed, &staged, &read}) ASSERT_TRUE(journal->finish(*r).has_value());
  auto revision = journal->version();
  // Of the four rows only the successful upload goes. The other two uploads failed and aren't
  // resolved, and the read has another method.
  ASSERT_TRUE(journal->clearHistory("", "PUT").has_value());
  EXPECT_EQ(journal->version(), revision + 1);
  EXPECT_EQ(journal->list().size(), 3u);
  EXPECT_EQ(lines(), 3u);
  auto file = events();
  // With nothing to remove, neither the file nor the version changes.
  ASSERT_TRUE(journal->clearHistory("", "PUT").has_value());  // nothing left to clear
  EXPECT_EQ(journal->version(), revision + 1);
  EXPECT_EQ(events(), file);
  for (auto& entry : fs::directory_iterator(root / "finder-history"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".history-"));
  reopen();
  EXPECT_EQ(journal->list().size(), 3u);
  // After a restart the version is the number of lines replayed, here 3, and doesn't continue the
  // earlier count.
  EXPECT_EQ(journal->version(), 3u);
}

// A last line without its newline is what an interrupted write leaves, so it is cut from the file
// and the rest is kept. A damaged line with complete ones after it can't come about that way, and
// opening fails.
TEST_F(Journal, ReplayCutsATornLineAndRefusesABadMiddleLine) {
  ASSERT_TRUE(journal->finish(row("PUT", t0, t0 + 1s, 201)).has_value());
  ASSERT_TRUE(journal->finish(row("PUT", t0 + 10s, t0 + 11s, 201)).has_value());
  auto good = events();
  { std::ofstream(root / "finder-history" / "events.jsonl", std::ios::app) << "{\"id\":\"ab"; }
  reopen();
  EXPECT_EQ(events(), good);
  EXPECT_EQ(journal->version(), 2u);
  {
    std::ofstream f(root / "finder-history" / "events.jsonl");
    f << "not json\n" << good;
  }
  EXPECT_FALSE(finderJournal::open(root.string()).has_value());
}

TEST_F(Journal, ReplayRefusesIdsThatAreNotThirtyTwoHexDigits) {
  // The id names the kept copy that retry sends and resolve deletes.
  ASSERT_TRUE(journal->finish(row("PUT", t0, t0 + 1s, 201)).has_value());
  const std::string good = events();
  // The 6 skips the characters "id":" in front of the value.
  const std::string id = good.substr(good.find("\"id\":\"") + 6, 32);
  for (const std::string bad : {std::string("../../../etc/passwd"), std::string(32, 'A'),
                                std::string(31, 'a'), std::string(33, 'a'), std::string()}) {
    SCOPED_TRACE(bad);
    std::string line = good;
    // Replaces only the first occurrence, so the group keeps its valid value and the id alone is
    // at fault.
    line.replace(line.find(id), id.size(), bad);
    {
      std::ofstream f(root / "finder-history" / "events.jsonl");
      // The bad line comes last but ends in a newline, so it can't pass for a torn line and be
      // cut.
      f << good << line;
    }
    EXPECT_FALSE(finderJournal::open(root.string()).has_value());
  }
}

// The suffix starts at the last dot of the file name, and dots in folder names don't count. It may
// have at most 13 characters with its dot: ".numbers-shee" has 13 and stays, ".numbers-sheet" has
// 14 and is dropped whole rather than shortened.
TEST_F(Journal, KeptCopyNames) {
  struct Case {
    std::string path, suffix;
  } cases[] = {{"/DCIM/a.jpg", ".jpg"}, {"/x/a.tar.gz", ".gz"},     {"/x/.profile", ".profile"},
               {"/x/name.", "."},       {"/x/a.numbers-sheet", ""}, {"/x/a.numbers-shee", ".numbers-shee"},
               {"/noext", ""},          {"/dir.d/file", ""}};
  for (auto& c : cases) {
    finderEntry e;
    e.id = std::string(32, 'a');
    e.path = c.path;
    EXPECT_EQ(journal->payload(e), (root / "finder-history").string() + "/" + e.id + c.suffix) << c.path;
  }
}

// beginRetry claims the row until endRetry releases it, so two retries can't send the same kept
// copy at once. An unknown id is a conflict here, while resolve reports it as not found.
TEST_F(Journal, RetryMarksRowsBusy) {
  auto staged = row("PUT", t0, t0 + 1s, 500);
  staged.staged = true;
  ASSERT_TRUE(journal->finish(staged).has_value());
  ASSERT_TRUE(journal->beginRetry(staged.id).has_value());
  EXPECT_TRUE(journal->beginRetry(staged.id).error().is(fixedError::conflict));
  journal->endRetry(staged.id);
  EXPECT_TRUE(journal->beginRetry(staged.id).has_value());
  journal->endRetry(staged.id);
  EXPECT_TRUE(journal->beginRetry(std::string(32, '0')).error().is(fixedError::conflict));
}

}  // namespace
}  // namespace ostrane
