#include "engine/task_catalog.hpp"

#include "engine/json.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace ostrane;

namespace {

task makeTask(int n, const std::string& device) {
  task t;
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  t.id = id;
  t.device = device;
  t.direction = "incoming";
  t.name = "f" + std::to_string(n);
  t.size = 10;
  t.sha256 = std::string(64, 'a');
  return t;
}

const std::string devA(32, 'a'), devB(32, 'b');

// A catalog built from the given tasks, as the first listing builds it from disk.
struct catalogFixture {
  taskCatalog cat;
  std::vector<task> disk;
  int scans = 0;

  taskSnapshot list(const std::string& device, const std::string& rev, bool delta) {
    auto s = cat.snapshot(device, rev, delta, [this]() -> Result<std::vector<task>> {
      ++scans;
      return disk;
    });
    EXPECT_TRUE(s.has_value());
    return s ? *s : taskSnapshot{};
  }
  void change(const task& t) {
    std::lock_guard lock(cat.mu);
    cat.record(t);
  }
  std::string epoch() {
    std::lock_guard lock(cat.mu);
    return cat.epoch();
  }
};

std::vector<std::string> ids(const std::optional<std::vector<task>>& tasks) {
  std::vector<std::string> out;
  if (tasks)
    for (auto& t : *tasks) out.push_back(t.id);
  return out;
}

TEST(RevisionText, NumbersAreLowercaseHexWithoutLeadingZeros) {
  EXPECT_EQ(revisionNumber(0), "0");
  EXPECT_EQ(revisionNumber(0x200), "200");
  EXPECT_EQ(revisionNumber(0xabcdef), "abcdef");
  EXPECT_EQ(revisionNumber(UINT64_MAX), "ffffffffffffffff");

  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {{"0", 0},
               {"1F", 0x1f},
               {"1f", 0x1f},
               {"00ff", 0xff},
               {"ffffffffffffffff", UINT64_MAX},
               {"10000000000000000", std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {"+1", std::nullopt},
               {"0x1", std::nullopt},
               {"1 ", std::nullopt},
               {"g", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(parseRevisionNumber(c.text), c.value) << c.text;
}

TEST(TaskCatalog, FirstListingBuildsFromDiskWithRevisionTexts) {
  catalogFixture f;
  f.disk = {makeTask(1, devA), makeTask(2, devB), makeTask(3, devA)};
  auto all = f.list("", "", false);
  const std::string epoch = f.epoch();
  ASSERT_EQ(epoch.size(), 32u);
  EXPECT_EQ(all.revision, epoch + "--3");
  EXPECT_FALSE(all.delta);
  EXPECT_EQ(ids(all.tasks).size(), 3u);
  // A device's revision is the serial of its own latest change.
  EXPECT_EQ(f.list(devA, "", false).revision, epoch + "-" + devA + "-3");
  EXPECT_EQ(f.list(devB, "", false).revision, epoch + "-" + devB + "-2");
  auto none = f.list(std::string(32, 'c'), "", false);
  EXPECT_EQ(none.revision, epoch + "-" + std::string(32, 'c') + "-0");
  ASSERT_TRUE(none.tasks.has_value());  // an empty list, not "unchanged"
  EXPECT_TRUE(none.tasks->empty());
  EXPECT_EQ(f.scans, 1);
}

TEST(TaskCatalog, UnchangedDeltaAndFullDecisions) {
  catalogFixture f;
  f.disk = {makeTask(1, devA), makeTask(2, devB)};
  auto first = f.list("", "", false);
  const std::string epoch = f.epoch();

  // The same revision: nothing at all.
  EXPECT_FALSE(f.list("", first.revision, true).tasks.has_value());

  // An identical save moves nothing.
  f.change(makeTask(1, devA));
  EXPECT_FALSE(f.list("", first.revision, true).tasks.has_value());

  // One task changed three times appears once, in its latest form.
  for (int i = 1; i <= 3; ++i) {
    auto t = makeTask(2, devB);
    t.offset = i;
    f.change(t);
  }
  f.change(makeTask(5, devA));
  auto d = f.list("", first.revision, true);
  EXPECT_TRUE(d.delta);
  EXPECT_EQ(d.revision, epoch + "--6");
  ASSERT_EQ(ids(d.tasks), (std::vector<std::string>{makeTask(2, devB).id, makeTask(5, devA).id}));
  EXPECT_EQ((*d.tasks)[0].offset, 3);

  // Without the wish, or with another epoch, another device's prefix or a malformed number: full.
  struct Case {
    std::string rev;
    bool wish;
  } full[] = {{first.revision, false},
              {std::string(32, '0') + "--2", true},
              {epoch + "-" + devA + "-2", true},
              {epoch + "--zz", true},
              {epoch + "--", true},
              {epoch + "--7", true},  // ahead of the serial
              {"", true}};
  for (auto& c : full) {
    auto s = f.list("", c.rev, c.wish);
    EXPECT_FALSE(s.delta) << c.rev;
    EXPECT_EQ(ids(s.tasks).size(), 3u) << c.rev;
  }

  // Per device: devA's delta since 2 holds only devA's change; devB's revision did not move.
  auto a = f.list(devA, epoch + "-" + devA + "-2", true);
  EXPECT_TRUE(a.delta);
  EXPECT_EQ(ids(a.tasks), (std::vector<std::string>{makeTask(5, devA).id}));
  auto bRev = f.list(devB, "", false).revision;
  f.change(makeTask(6, devA));
  EXPECT_FALSE(f.list(devB, bRev, true).tasks.has_value());
}

TEST(TaskCatalog, RingHoldsExactly512Changes) {
  catalogFixture f;
  auto first = f.list("", "", false);  // serial 0
  const std::string epoch = f.epoch();
  for (int i = 0; i < 0x200; ++i) {
    auto t = makeTask(i % 40, devA);
    t.offset = i;
    f.change(t);
  }
  auto all = f.list("", epoch + "--0", true);
  EXPECT_TRUE(all.delta);
  EXPECT_EQ(all.revision, epoch + "--200");
  EXPECT_EQ(ids(all.tasks).size(), 40u);
  // The latest form of each task survives the wrap of the ring.
  for (auto& t : *all.tasks) EXPECT_GE(t.offset, 0x200 - 40);

  f.change(makeTask(99, devA));  // serial 0x201: change 1 has left the ring
  auto tooOld = f.list("", epoch + "--0", true);
  EXPECT_FALSE(tooOld.delta);
  EXPECT_EQ(ids(tooOld.tasks).size(), 41u);
  auto edge = f.list("", epoch + "--1", true);
  EXPECT_TRUE(edge.delta);
}

TEST(TaskCatalog, DroppedIndexIsRebuiltWithNewEpoch) {
  catalogFixture f;
  f.disk = {makeTask(1, devA)};
  auto first = f.list("", "", false);
  {
    std::lock_guard lock(f.cat.mu);
    f.cat.drop();
  }
  auto again = f.list("", first.revision, true);
  EXPECT_NE(again.revision, first.revision);
  EXPECT_FALSE(again.delta);
  EXPECT_EQ(ids(again.tasks).size(), 1u);
  EXPECT_EQ(f.scans, 2);

  // A failing scan leaves the index absent and is reported; the next listing tries again.
  auto failing = f.cat.snapshot("", "", false,
                                []() -> Result<std::vector<task>> { return fail(makeError("disk gone")); });
  EXPECT_TRUE(failing.has_value());  // index present: no scan needed
  {
    std::lock_guard lock(f.cat.mu);
    f.cat.drop();
  }
  failing = f.cat.snapshot("", "", false,
                           []() -> Result<std::vector<task>> { return fail(makeError("disk gone")); });
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().text, "disk gone");
  EXPECT_EQ(ids(f.list("", "", false).tasks).size(), 1u);
}

// The encoded full list is kept for its revision: reused while nothing changes, encoded again
// after any change (of any device's task for the list of all, of its own for a device's list).
TEST(TaskCatalog, EncodedFullListIsKeptUntilTheNextChange) {
  catalogFixture f;
  f.disk = {makeTask(1, devA), makeTask(2, devB)};
  auto scan = [&f]() -> Result<std::vector<task>> { return f.disk; };
  auto encode = [](const std::optional<std::vector<task>>& tasks) {
    jsonWriter j;
    j.beginArray();
    for (auto& t : *tasks) t.writeJson(j);
    j.endArray();
    return j.text();
  };
  auto listed = [&](const std::string& device, const std::string& rev, bool delta) {
    auto e = f.cat.encoded(device, rev, delta, scan);
    EXPECT_TRUE(e.has_value());
    return e ? *e : encodedListing{};
  };

  auto first = listed("", "", false);
  ASSERT_TRUE(first.tasks);
  EXPECT_EQ(*first.tasks, encode(f.list("", "", false).tasks));
  auto again = listed("", "", false);
  EXPECT_EQ(again.tasks, first.tasks);  // the very same text, not a new encoding
  EXPECT_EQ(again.revision, first.revision);
  auto aFirst = listed(devA, "", false);
  EXPECT_EQ(*aFirst.tasks, encode(f.list(devA, "", false).tasks));

  // Unchanged and delta answers are not the kept full list.
  EXPECT_FALSE(listed("", first.revision, true).tasks);
  auto t = makeTask(2, devB);
  t.offset = 7;
  f.change(t);
  auto d = listed("", first.revision, true);
  EXPECT_TRUE(d.delta);
  EXPECT_EQ(*d.tasks, encode(std::vector<task>{t}));

  // After the change, the full list of all shows it; devA's kept list still holds.
  auto full = listed("", first.revision, false);
  EXPECT_FALSE(full.delta);
  EXPECT_NE(full.revision, first.revision);
  EXPECT_EQ(*full.tasks, encode(f.list("", "", false).tasks));
  EXPECT_NE(full.tasks->find("\"offset\":7"), std::string::npos);
  EXPECT_EQ(listed(devA, "", false).tasks, aFirst.tasks);
  f.change(makeTask(3, devA));
  auto aNext = listed(devA, "", false);
  EXPECT_EQ(*aNext.tasks, encode(f.list(devA, "", false).tasks));
  EXPECT_NE(aNext.revision, aFirst.revision);

  // At hand on the network thread: unchanged, deltas and the kept list; never while the lock is
  // held (a file write may be under way) nor a list that must be encoded again.
  auto kept = listed("", "", false);
  auto ready = f.cat.encodedAtHand("", "", false);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->tasks, kept.tasks);
  EXPECT_EQ(ready->revision, kept.revision);
  ready = f.cat.encodedAtHand("", kept.revision, true);
  ASSERT_TRUE(ready);
  EXPECT_FALSE(ready->tasks);
  f.change(makeTask(4, devB));
  ready = f.cat.encodedAtHand("", kept.revision, true);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->delta);
  EXPECT_EQ(*ready->tasks, encode(std::vector<task>{makeTask(4, devB)}));
  EXPECT_FALSE(f.cat.encodedAtHand("", "", false));  // kept list is stale
  {
    std::lock_guard lock(f.cat.mu);
    bool answered = true;
    std::thread other([&] { answered = f.cat.encodedAtHand("", kept.revision, true).has_value(); });
    other.join();
    EXPECT_FALSE(answered);
  }

  // A dropped index forgets the kept lists with it.
  {
    std::lock_guard lock(f.cat.mu);
    f.cat.drop();
  }
  f.disk = {makeTask(9, devA)};
  EXPECT_FALSE(f.cat.encodedAtHand("", "", false));
  auto rebuilt = listed("", "", false);
  EXPECT_EQ(*rebuilt.tasks, encode(f.disk));
}

}  // namespace
