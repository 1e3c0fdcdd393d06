// The task store and uploads on real folders: chunk acceptance, publishing names, recovery after
// a stop, control and reloading from disk.
#include "engine/publishing.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

using namespace ostrane;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t KiB = 1024;

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string readAllOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFileOf(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class uploadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("ostrane-uploads-" + randomHex(6));
    root = (base / "root").string();
    inbox = (base / "inbox").string();
    st = reopen();
  }
  void TearDown() override { fs::remove_all(base); }

  std::unique_ptr<store> reopen() {
    auto opened = store::open(root, inbox);
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  task announce(const std::string& name, const std::string& content, std::string id = "") {
    if (id.empty()) id = randomHex(16);
    task m;
    m.name = name;
    m.size = static_cast<std::int64_t>(content.size());
    m.sha256 = digest(content);
    auto t = st->begin(id, device, m);
    EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text);
    return *t;
  }

  Result<task> chunk(const std::string& id, std::int64_t offset, std::string_view data,
                     std::string sha = "") {
    auto guard = st->lock(id);
    auto t = st->owned(id, device, "incoming");
    if (!t) return t;
    return st->appendChunk(*t, offset, data, sha.empty() ? digest(data) : sha);
  }

  Result<task> finish(const std::string& id) {
    auto guard = st->lock(id);
    auto t = st->owned(id, device, "incoming");
    if (!t) return t;
    return st->finishUpload(*t);
  }

  task upload(const std::string& name, const std::string& content) {
    auto t = announce(name, content);
    for (std::size_t at = 0; at < content.size(); at += 8 * KiB)
      EXPECT_TRUE(chunk(t.id, static_cast<std::int64_t>(at), std::string_view(content).substr(at, 8 * KiB)));
    auto done = finish(t.id);
    EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text);
    return *done;
  }

  std::vector<std::string> inboxNames() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(inbox)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path base;
  std::string root, inbox;
  std::string device = std::string(32, 'd');
  std::unique_ptr<store> st;
};

TEST(UniqueName, Candidates) {
  struct Case {
    std::string name;
    int n;
    std::string want;
  } cases[] = {
      {"photo.jpg", 1, "photo.jpg"},
      {"photo.jpg", 2, "photo (2).jpg"},
      {"photo.jpg", 13, "photo (13).jpg"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"x.tar.gz", 2, "x.tar (2).gz"},
      {"README", 2, "README (2)"},
      {"a.", 2, "a (2)."},
      {"f.bin", 2, "f (2).bin"},
  };
  for (auto& c : cases) EXPECT_EQ(uniqueName(c.name, c.n), c.want) << c.name;

  // An extension of 130 bytes makes the suffix too long: the number goes after the whole name.
  std::string longExt = std::string(69, 's') + "." + std::string(130, 'e');
  EXPECT_EQ(uniqueName(longExt, 2), longExt + " (2)");

  // A 240-byte name keeps its extension and loses whole characters of its stem.
  std::string stem;
  for (int i = 0; i < 78; ++i) stem += "文";  // 234 bytes
  std::string name = stem + "ab.txt";         // 240 bytes
  std::string got = uniqueName(name, 2);
  EXPECT_LE(got.size(), 240u);
  EXPECT_TRUE(got.ends_with(" (2).txt")) << got;
  EXPECT_TRUE(validUtf8(got)) << got;
  EXPECT_EQ(got, stem.substr(0, 231) + " (2).txt");

  // Trimming goes one character at a time, so the candidate uses all 240 bytes it may.
  struct Trim {
    std::string stem, suffix;
    int n;
  } trims[] = {
      {std::string(236, 'x'), ".txt", 10},                         // ASCII stem
      {std::string(232, 'x') + "\xe6\x96\x87" + "a", ".txt", 10},  // a character before ASCII
      {std::string(230, 'x') + "\xe6\x96\x87\xe6", ".txt", 2},     // a cut sequence at the end
  };
  for (auto& c : trims) {
    std::string trimmed = uniqueName(c.stem + c.suffix, c.n);
    std::string suffix = " (" + std::to_string(c.n) + ")" + c.suffix;
    ASSERT_TRUE(trimmed.ends_with(suffix)) << trimmed;
    std::string kept = trimmed.substr(0, trimmed.size() - suffix.size());
    EXPECT_TRUE(c.stem.starts_with(kept));
    EXPECT_LE(trimmed.size(), 240u);
    // One more byte (or the whole next character) would have gone over the limit.
    EXPECT_GT(trimmed.size() + (validUtf8(c.stem.substr(kept.size(), 1)) ? 1 : 3), 240u) << trimmed.size();
  }
}

TEST_F(uploadsTest, ChunkAcceptanceTable) {
  // Scaled from 64 MiB / 8 MiB chunks: a 64 KiB task with 16 KiB received.
  const std::string content = randomBytes(64 * KiB, 1);
  auto t = announce("big.bin", content);
  ASSERT_TRUE(chunk(t.id, 0, std::string_view(content).substr(0, 8 * KiB)));
  ASSERT_TRUE(chunk(t.id, 8 * KiB, std::string_view(content).substr(8 * KiB, 8 * KiB)));
  auto piece = [&](std::int64_t at, std::int64_t len) {
    return std::string_view(content).substr(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
  };
  struct Case {
    const char* what;
    std::int64_t at, len;
    fixedError want;  // none: accepted
    std::int64_t offsetAfter;
  } cases[] = {
      {"repeat at 0", 0, 8 * KiB, fixedError::none, 16 * KiB},
      {"repeat at 8", 8 * KiB, 8 * KiB, fixedError::none, 16 * KiB},
      {"overlap at 12", 12 * KiB, 8 * KiB, fixedError::conflict, 16 * KiB},
      {"gap at 24", 24 * KiB, 8 * KiB, fixedError::conflict, 16 * KiB},
      {"past the end at 60", 60 * KiB, 8 * KiB, fixedError::invalid, 16 * KiB},
      {"continues at 16", 16 * KiB, 8 * KiB, fixedError::none, 24 * KiB},
  };
  for (auto& c : cases) {
    std::string data = c.at + c.len <= 64 * KiB ? std::string(piece(c.at, c.len)) : std::string(c.len, 'x');
    auto r = chunk(t.id, c.at, data);
    if (c.want == fixedError::none) {
      EXPECT_TRUE(r.has_value()) << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_TRUE(r.error().is(c.want)) << c.what << ": " << r.error().text;
    }
    EXPECT_EQ(st->load(t.id)->offset, c.offsetAfter) << c.what;
  }
  // A wrong digest changes nothing; neither does an empty chunk or one over 8 MiB.
  auto bad = chunk(t.id, 24 * KiB, piece(24 * KiB, 8 * KiB), digest("other"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(fixedError::verify));
  EXPECT_TRUE(chunk(t.id, 24 * KiB, "").error().is(fixedError::invalid));
  EXPECT_EQ(st->load(t.id)->offset, 24 * KiB);
  EXPECT_EQ(readAllOf(st->partial(t.id)), content.substr(0, 24 * KiB));

  // Finishing early is a conflict.
  EXPECT_TRUE(finish(t.id).error().is(fixedError::conflict));

  // A partial replaced by a shorter file: the next chunk fails verification.
  writeFileOf(st->partial(t.id), content.substr(0, 4 * KiB));
  auto shorter = chunk(t.id, 24 * KiB, piece(24 * KiB, 8 * KiB));
  ASSERT_FALSE(shorter);
  EXPECT_TRUE(shorter.error().is(fixedError::verify));
}

TEST_F(uploadsTest, ChunkWrittenButNotRecordedIsWrittenAgainAndStaleBytesCut) {
  const std::string content = randomBytes(20 * KiB, 2);
  auto t = announce("f.bin", content);
  ASSERT_TRUE(chunk(t.id, 0, std::string_view(content).substr(0, 8 * KiB)));
  // A stop after the write of the next chunk but before its offset was saved, with more bytes in
  // the file than the repeated chunk will cover.
  writeFileOf(st->partial(t.id), content.substr(0, 8 * KiB) + std::string(12 * KiB, 'z'));
  ASSERT_TRUE(chunk(t.id, 8 * KiB, std::string_view(content).substr(8 * KiB, 4 * KiB)));
  EXPECT_EQ(readAllOf(st->partial(t.id)), content.substr(0, 12 * KiB));
  ASSERT_TRUE(chunk(t.id, 12 * KiB, std::string_view(content).substr(12 * KiB)));
  auto done = finish(t.id);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(readAllOf(inbox + "/f.bin"), content);
}

// A chunk taken in piece by piece while its body arrives, as the chunk route does: the lock is
// held to open and to close it only.
TEST_F(uploadsTest, ChunkTakenWhileItArrives) {
  const std::string content = randomBytes(32 * KiB, 3);
  auto piece = [&](std::int64_t at, std::int64_t len) {
    return std::string_view(content).substr(static_cast<std::size_t>(at), static_cast<std::size_t>(len));
  };
  auto t = announce("s.bin", content);
  ASSERT_TRUE(chunk(t.id, 0, piece(0, 8 * KiB)));
  auto open = [&](std::int64_t at, std::int64_t len) {
    auto guard = st->lock(t.id);
    return st->openChunk(*st->owned(t.id, device, "incoming"), at, len);
  };
  auto close = [&](store::chunkIntake& c, std::string sha) {
    auto guard = st->lock(t.id);
    return st->closeChunk(*st->owned(t.id, device, "incoming"), c, sha);
  };
  auto takeAll = [&](store::chunkIntake& c, std::int64_t at, std::int64_t len) {
    for (std::int64_t done = 0; done < len; done += 2 * KiB) c.take(piece(at + done, 2 * KiB));
  };

  // Stale bytes of an earlier unrecorded attempt lie past the recorded offset.
  const std::string stale = content.substr(0, 8 * KiB) + std::string(12 * KiB, 'z');
  writeFileOf(st->partial(t.id), stale);

  {
    // A chunk at a wrong offset is hashed, never written, and answered after its digest.
    auto gap = open(16 * KiB, 8 * KiB);
    EXPECT_FALSE(gap.writing());
    takeAll(gap, 16 * KiB, 8 * KiB);
    auto r = close(gap, digest(piece(16 * KiB, 8 * KiB)));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(fixedError::conflict)) << r.error().text;
    EXPECT_EQ(readAllOf(st->partial(t.id)), stale);
  }
  {
    // Written while it arrives; a failed digest leaves the record as it was and the bytes cut back.
    auto bad = open(8 * KiB, 8 * KiB);
    ASSERT_TRUE(bad.writing());
    takeAll(bad, 8 * KiB, 4 * KiB);
    EXPECT_EQ(readAllOf(st->partial(t.id)).substr(8 * KiB, 4 * KiB), piece(8 * KiB, 4 * KiB));
    takeAll(bad, 12 * KiB, 4 * KiB);
    auto r = close(bad, digest("other"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(fixedError::verify));
    EXPECT_EQ(st->load(t.id)->offset, 8 * KiB);
    EXPECT_EQ(readAllOf(st->partial(t.id)), content.substr(0, 8 * KiB));
  }
  {
    // A body that never completes (the phone went away) is cut back too, and its place freed.
    auto broken = open(8 * KiB, 8 * KiB);
    ASSERT_TRUE(broken.writing());
    takeAll(broken, 8 * KiB, 6 * KiB);
  }
  EXPECT_EQ(readAllOf(st->partial(t.id)), content.substr(0, 8 * KiB));
  EXPECT_EQ(st->load(t.id)->offset, 8 * KiB);
  {
    // Two bodies for the same bytes at once: only the first is written. The second answers as a
    // repeated chunk once the first is recorded, or as a conflict (sent again) when it was not.
    auto first = open(8 * KiB, 8 * KiB);
    auto second = open(8 * KiB, 8 * KiB);
    ASSERT_TRUE(first.writing());
    EXPECT_FALSE(second.writing());
    takeAll(first, 8 * KiB, 8 * KiB);
    takeAll(second, 8 * KiB, 8 * KiB);
    auto third = open(8 * KiB, 8 * KiB);
    takeAll(third, 8 * KiB, 8 * KiB);
    EXPECT_TRUE(close(first, digest("other")).error().is(fixedError::verify));
    EXPECT_TRUE(close(third, digest(piece(8 * KiB, 8 * KiB))).error().is(fixedError::conflict));
    auto again = open(8 * KiB, 8 * KiB);
    ASSERT_TRUE(again.writing());
    takeAll(again, 8 * KiB, 8 * KiB);
    auto r = close(again, digest(piece(8 * KiB, 8 * KiB)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->offset, 16 * KiB);
    auto repeated = close(second, digest(piece(8 * KiB, 8 * KiB)));
    ASSERT_TRUE(repeated) << repeated.error().text;
    EXPECT_EQ(repeated->offset, 16 * KiB);
  }
  EXPECT_EQ(st->load(t.id)->offset, 16 * KiB);
  EXPECT_EQ(readAllOf(st->partial(t.id)), content.substr(0, 16 * KiB));
  {
    // Hashing and writing as the route runs them, on two threads at once: the digest covers every
    // piece in order and every piece lands at its place.
    auto split = open(16 * KiB, 16 * KiB);
    ASSERT_TRUE(split.writing());
    std::thread hasher([&] {
      for (std::int64_t done = 0; done < 16 * KiB; done += 2 * KiB)
        split.hashPiece(piece(16 * KiB + done, 2 * KiB));
    });
    for (std::int64_t done = 0; done < 16 * KiB; done += 2 * KiB)
      split.writePiece(piece(16 * KiB + done, 2 * KiB));
    hasher.join();
    EXPECT_EQ(split.taken(), 16 * KiB);
    auto r = close(split, digest(piece(16 * KiB, 16 * KiB)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->offset, 32 * KiB);
  }
  auto done = finish(t.id);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(readAllOf(inbox + "/s.bin"), content);
}

TEST_F(uploadsTest, PublishingNeverOverwritesAndNumbersNames) {
  fs::create_directory(inbox + "/a (2).txt");  // a folder takes a name as well as a file does
  writeFileOf(inbox + "/a.txt", "mine");
  auto t = upload("a.txt", "hello");
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(t.target, "a (3).txt");
  EXPECT_EQ(readAllOf(inbox + "/a.txt"), "mine");
  EXPECT_TRUE(fs::is_directory(inbox + "/a (2).txt"));
  EXPECT_EQ(readAllOf(inbox + "/a (3).txt"), "hello");
  EXPECT_FALSE(fs::exists(root + "/partials/" + t.id));
  struct stat sb {};
  ASSERT_EQ(::stat((inbox + "/a (3).txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  EXPECT_EQ(upload("x.tar.gz", "1").target, "x.tar.gz");
  EXPECT_EQ(upload("x.tar.gz", "2").target, "x.tar (2).gz");

  // A zero-byte upload publishes an empty file without any chunk.
  auto empty = announce("empty.txt", "");
  auto done = finish(empty.id);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(fs::is_regular_file(inbox + "/empty.txt"));
  EXPECT_EQ(fs::file_size(inbox + "/empty.txt"), 0u);
}

TEST_F(uploadsTest, StopBetweenLinkAndCompletionLeavesNoDuplicate) {
  const std::string content = randomBytes(10 * KiB, 3);
  auto t = announce("r.bin", content);
  ASSERT_TRUE(chunk(t.id, 0, content));
  // What finish did before the stop: Target saved, then the link made.
  t = *st->load(t.id);
  t.target = "r.bin";
  ASSERT_TRUE(st->save(t));
  ASSERT_EQ(::link(st->partial(t.id).c_str(), (inbox + "/r.bin").c_str()), 0);

  st = reopen();  // the engine starts again
  auto done = finish(t.id);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->target, "r.bin");
  EXPECT_EQ(inboxNames(), std::vector<std::string>{"r.bin"});
  EXPECT_FALSE(fs::exists(st->partial(t.id)) && fs::exists(root + "/partials/" + t.id));

  // The same stop for a published copy (another volume): recognised by content. A cancel in that
  // state completes the task instead of marking a delivered file canceled.
  const std::string other = randomBytes(3 * KiB, 4);
  auto c = announce("c.bin", other);
  ASSERT_TRUE(chunk(c.id, 0, other));
  c = *st->load(c.id);
  c.target = "c.bin";
  ASSERT_TRUE(st->save(c));
  writeFileOf(inbox + "/c.bin", other);
  st = reopen();
  auto canceled = st->control(c.id, "", "cancel");
  ASSERT_TRUE(canceled) << canceled.error().text;
  EXPECT_TRUE(canceled->complete);
  EXPECT_EQ(canceled->state, "");
  EXPECT_EQ(inboxNames(), (std::vector<std::string>{"c.bin", "r.bin"}));

  // Target saved but the link never made: the name is published now, once.
  auto u = announce("u.bin", "uu");
  ASSERT_TRUE(chunk(u.id, 0, "uu"));
  u = *st->load(u.id);
  u.target = "u.bin";
  ASSERT_TRUE(st->save(u));
  auto finished = finish(u.id);
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->target, "u.bin");
  EXPECT_EQ(inboxNames(), (std::vector<std::string>{"c.bin", "r.bin", "u.bin"}));
}

TEST_F(uploadsTest, AnnounceAndControl) {
  auto t = announce("a.txt", "hello");
  struct stat sb {};
  ASSERT_EQ(::stat((root + "/partials/" + t.id).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/tasks/" + t.id + "/task.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  task m;
  m.name = "a.txt";
  m.size = 5;
  m.sha256 = digest("hello");
  EXPECT_EQ(st->begin(t.id, device, m).value(), t);  // the same task again
  m.size = 6;
  EXPECT_TRUE(st->begin(t.id, device, m).error().is(fixedError::conflict));
  m.size = 5;
  EXPECT_TRUE(st->begin(t.id, std::string(32, 'e'), m).error().is(fixedError::notFound));
  std::string upper = t.id;
  upper[0] = 'A';
  EXPECT_TRUE(st->begin(upper, device, m).error().is(fixedError::invalid));
  EXPECT_TRUE(st->load(upper).error().is(fixedError::invalid));
  EXPECT_TRUE(st->load(std::string(32, '0')).error().is(fixedError::notFound));

  // Control matrix.
  struct Step {
    std::string device, action;
    fixedError want;
    std::string state;
  } steps[] = {
      {"", "pause", fixedError::none, "paused"},
      {"", "pause", fixedError::none, "paused"},
      {std::string(32, 'e'), "resume", fixedError::notFound, "paused"},
      {device, "resume", fixedError::none, ""},
      {device, "resume", fixedError::none, ""},
      {"", "Pause", fixedError::invalid, ""},
      {"", "cancel", fixedError::none, "canceled"},
      {"", "resume", fixedError::canceled, "canceled"},
      {device, "pause", fixedError::canceled, "canceled"},
      {"", "cancel", fixedError::none, "canceled"},
  };
  for (auto& s : steps) {
    auto r = st->control(t.id, s.device, s.action);
    if (s.want == fixedError::none) EXPECT_TRUE(r.has_value()) << s.action;
    else EXPECT_TRUE(!r && r.error().is(s.want)) << s.action;
    EXPECT_EQ(st->load(t.id)->state, s.state) << s.action;
  }
  EXPECT_FALSE(fs::exists(root + "/partials/" + t.id));
  EXPECT_TRUE(chunk(t.id, 0, "hello").error().is(fixedError::canceled));
  EXPECT_TRUE(finish(t.id).error().is(fixedError::canceled));

  // A complete task is final: control returns it unchanged, a late chunk does no harm.
  auto done = upload("b.txt", "bb");
  auto again = st->control(done.id, "", "cancel");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, done);
  EXPECT_EQ(chunk(done.id, 0, "bb").value(), done);
}

TEST_F(uploadsTest, ReloadFromDiskAndDamagedFolders) {
  auto a = announce("a.txt", "hello");
  auto b = upload("b.txt", "bye");
  st->control(a.id, "", "pause");
  a = *st->load(a.id);

  // Noise under tasks/: a folder without a record, a folder that is not an id, a plain file.
  fs::create_directory(root + "/tasks/" + std::string(32, '1'));
  fs::create_directory(root + "/tasks/notanid");
  writeFileOf(root + "/tasks/" + std::string(32, '2'), "{}");

  st = reopen();
  auto snap = st->snapshot("", "", false);
  ASSERT_TRUE(snap) << snap.error().text;
  std::vector<task> want{a, b};
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.id < y.id; });
  EXPECT_EQ(*snap->tasks, want);

  // A record that cannot be decoded: listings fail (500) until it is repaired; loading it fails,
  // other tasks still work.
  const std::string damaged = std::string(32, '3');
  fs::create_directory(root + "/tasks/" + damaged);
  writeFileOf(root + "/tasks/" + damaged + "/task.json", "{\"id\":");
  st = reopen();
  auto failed = st->snapshot("", "", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(statusOf(failed.error()), 500);
  EXPECT_EQ(statusOf(st->load(damaged).error()), 500);
  EXPECT_TRUE(st->control(a.id, "", "resume"));
  fs::remove_all(root + "/tasks/" + damaged);
  EXPECT_TRUE(st->snapshot("", "", false));

  // Tasks of an offer batch are listed only once the batch's marker exists.
  task offered = b;
  offered.id = std::string(32, '4');
  offered.direction = "outgoing";
  offered.batch = std::string(32, '5');
  ASSERT_TRUE(st->persistTask(offered));
  st = reopen();
  EXPECT_EQ(st->snapshot("", "", false)->tasks->size(), 2u);
  EXPECT_TRUE(st->owned(offered.id, device, "outgoing").error().is(fixedError::notFound));
  writeFileOf(root + "/offer-batches/" + offered.batch, "{}\n");
  st = reopen();
  EXPECT_EQ(st->snapshot("", "", false)->tasks->size(), 3u);
  EXPECT_TRUE(st->owned(offered.id, device, "outgoing"));
}

TEST_F(uploadsTest, LegacyPartialPlacesAndPlantedLinks) {
  // A partial in the older shared folder is used where it is a regular file.
  const std::string id = randomHex(16);
  fs::create_directory(inbox + "/.ostrane-partials");
  writeFileOf(inbox + "/.ostrane-partials/" + id, "");
  EXPECT_EQ(st->partial(id), inbox + "/.ostrane-partials/" + id);
  auto t = announce("l.txt", "legacy", id);
  ASSERT_TRUE(chunk(id, 0, "legacy"));
  ASSERT_TRUE(finish(id));
  EXPECT_EQ(readAllOf(inbox + "/l.txt"), "legacy");
  EXPECT_FALSE(fs::exists(inbox + "/.ostrane-partials"));

  // A link planted at the older per-task place never redirects a write or a truncation.
  const std::string victim = (base / "victim.txt").string();
  writeFileOf(victim, "precious");
  const std::string id2 = randomHex(16);
  fs::create_directory(inbox + "/" + id2);
  fs::create_symlink(victim, inbox + "/" + id2 + "/.ostrane-partial");
  EXPECT_EQ(st->partial(id2), root + "/partials/" + id2);
  announce("v.txt", "evil!", id2);
  ASSERT_TRUE(chunk(id2, 0, "evil!"));
  const std::string id3 = randomHex(16);
  fs::create_directory_symlink(base, inbox + "/" + id3);  // a linked folder holding a partial name
  writeFileOf((base / ".ostrane-partial").string(), "keep");
  EXPECT_EQ(st->partial(id3), root + "/partials/" + id3);
  EXPECT_EQ(readAllOf(victim), "precious");
}

TEST_F(uploadsTest, CopyWhenLinksCannotCrossVolumes) {
  // /dev/shm (a tmpfs on every Debian machine) is another file system than the temporary folder.
  ASSERT_TRUE(fs::is_directory("/dev/shm")) << "no /dev/shm: this test needs a second volume";
  struct stat a {
  }, b{};
  ::stat("/dev/shm", &a);
  ::stat(base.c_str(), &b);
  ASSERT_NE(a.st_dev, b.st_dev) << "/dev/shm is on the temporary folder's volume: set TMPDIR elsewhere";
  const std::string out = "/dev/shm/ostrane-copy-test-" + randomHex(6);
  fs::create_directory(out);
  struct removedAtEnd {
    std::string path;
    ~removedAtEnd() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeOut{out};
  const std::string src = root + "/partials/src";
  const std::string content = randomBytes(3 * 1024 * KiB + 17, 5);
  writeFileOf(src, content);
  ASSERT_TRUE(publishFile(src, out + "/f.bin"));
  EXPECT_EQ(readAllOf(out + "/f.bin"), content);
  auto again = publishFile(src, out + "/f.bin");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().isErrno(EEXIST));
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"f.bin"});
  struct stat sb {};
  ::stat((out + "/f.bin").c_str(), &sb);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST(TaskStripe, FirstByteOfDigestMaskedWith63) {
  for (int i = 0; i < 200; ++i) {
    auto id = randomHex(16);
    auto d = digest(id);
    EXPECT_EQ(taskStripe(id), std::stoul(d.substr(0, 2), nullptr, 16) & 63u);
  }
}

}  // namespace
