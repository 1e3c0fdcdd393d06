// Offers and downloads on a real store: what an offer leaves on disk, refusals that leave nothing,
// batches that commit as a whole, download pieces and progress reports.
#include "engine/downloads.hpp"
#include "engine/offers.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrane;
namespace fs = std::filesystem;

namespace {

// The whole of a download piece. It is also read in blocks of 3 MiB (the last one short) from
// memory, which must give the same bytes wherever it gives any.
std::string bytes(const downloadPieceFile& piece) {
  // The buffer has the piece's full length, so a read that stops early shows up as a smaller
  // count.
  std::string out(static_cast<std::size_t>(piece.length()), '\0');
  EXPECT_EQ(piece.read(0, out).value(), out.size());
  std::string block(3 << 20, '\0');
  // Positions count from the start of the piece, not of the file. A piece of 8 MiB is asked for at
  // 0, 3 and 6 MiB, and the last block yields 2 MiB.
  for (std::int64_t at = 0; at < piece.length(); at += static_cast<std::int64_t>(block.size())) {
    const auto expected = out.substr(static_cast<std::size_t>(at), block.size());
    // Having nothing in memory is a valid answer and is passed over. The buffer keeps its full
    // size, so only the first *cached bytes belong to this block and the rest may be left from the
    // one before.
    if (auto cached = piece.readCached(at, block)) {
      EXPECT_EQ(*cached, expected.size()) << at;
      EXPECT_EQ(block.substr(0, *cached), expected) << at;
    }
  }
  return out;
}

constexpr std::int64_t MiB = 1048576;

// Gives each test its own store with one paired phone, and a separate folder that plays the Mac's
// files. Everything lies under one randomly named directory, so tests running at the same time do
// not meet and one removal cleans up.
class offerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("ostrane-offers-" + randomHex(6));
    root = (base / "root").string();
    files = (base / "mac").string();
    fs::create_directories(files);
    st = std::move(store::open(root, (base / "inbox").string()).value());
    device = st->pair("Pixel", false, "").value().dev.id;
  }
  void TearDown() override {
    // The hook is global, so one left set by a test would run in the offers of the next.
    offerCopiedHook = nullptr;
    fs::remove_all(base);
  }

  // Writes or replaces a file and returns its absolute path. The stream is a temporary that closes
  // at the end of the statement, so the content is on disk before an offer reads it.
  std::string macFile(const std::string& name, std::string_view content) {
    const std::string p = files + "/" + name;
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    return p;
  }
  // Reads the directory itself, so it also finds folders that the store would hide from its
  // listings.
  std::set<std::string> taskFolders() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(root + "/tasks")) out.insert(e.path().filename().string());
    return out;
  }
  // Goes through the store's snapshot and so shows what a client would see. A failure at either
  // level throws and fails the test.
  std::vector<task> listed() { return st->snapshot("", "", false).value().tasks.value(); }

  fs::path base;
  std::string root, files, device;
  std::unique_ptr<store> st;
};

// Follows one offer through its three places: the returned record, the files in the task folder
// and the catalog. All three must agree.
TEST_F(offerStore, OfferCopiesHashesAndRecordsThePath) {
  const std::string content = "offered bytes";
  const std::string path = macFile("a.bin", content);
  ASSERT_EQ(listed().size(), 0u);  // the catalog's index exists before the offer
  auto t = offer(*st, device, path);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_TRUE(idPattern(t->id));
  EXPECT_EQ(t->device, device);
  EXPECT_EQ(t->direction, "outgoing");
  EXPECT_EQ(t->name, "a.bin");
  EXPECT_EQ(t->size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(t->sha256, digest(content));
  EXPECT_EQ(t->offset, 0);
  EXPECT_FALSE(t->complete);
  EXPECT_TRUE(t->batch.empty());

  const std::string folder = root + "/tasks/" + t->id;
  EXPECT_EQ(readFile(folder + "/source").value(), content);
  struct stat info {};
  ASSERT_EQ(::stat((folder + "/source").c_str(), &info), 0);
  // The mask removes the file type bits. What is left must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The path is stored as a JSON string with a line feed, while destination() gives it back
  // unquoted.
  EXPECT_EQ(readFile(folder + "/destination.json").value(), jsonQuote(path) + "\n");
  EXPECT_EQ(st->destination(t->id).value(), path);
  EXPECT_EQ(st->load(t->id).value(), *t);
  // Entered into the catalog at once.
  auto all = listed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], *t);

  // The phone downloads the copy, not the Mac file as it is now.
  macFile("a.bin", "changed later");
  EXPECT_EQ(bytes(downloadChunk(*st, t->id, device, 0, false).value()), content);
}

// Bad names and anything other than a regular file answer 400, a missing file 500 and an unknown
// phone 404. The folder check comes after all the cases, so a leftover from any one of them fails
// the test.
TEST_F(offerStore, RefusedOffersLeaveNoTaskFolder) {
  macFile(".hidden", "x");
  macFile("a:b", "x");
  fs::create_directory(files + "/folder");
  // Opening a pipe that has no writer normally blocks, so an offer that did so before checking the
  // file type would hang here.
  ASSERT_EQ(::mkfifo((files + "/pipe").c_str(), 0600), 0);
  // A file that can be offered, so the unknown phone is the only reason left for the last refusal.
  const std::string good = macFile("good.bin", "x");
  struct Case {
    std::string device, path;
    int status;
  } cases[] = {
      {device, "good.bin", 400},
      {device, files + "/.hidden", 400},
      {device, files + "/a:b", 400},
      {device, files + "/folder", 400},
      {device, files + "/pipe", 400},
      {device, "/dev/zero", 400},
      {device, files + "/missing.bin", 500},
      {std::string(32, 'f'), good, 404},
  };
  for (const auto& c : cases) {
    auto t = offer(*st, c.device, c.path);
    ASSERT_FALSE(t) << c.path;
    EXPECT_EQ(statusOf(t.error()), c.status) << c.path << ": " << t.error().text;
  }
  EXPECT_TRUE(taskFolders().empty());
}

// The hook changes the source while the offer is under way, and the offer must notice. Growth
// shows in the size, but the second case keeps the size and moves only the modification time, so
// comparing sizes alone would miss it.
TEST_F(offerStore, FileChangedWhileCopiedIsAConflict) {
  const std::string path = macFile("moving.bin", std::string(3 * MiB, 'm'));
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  } cases[] = {
      {"grown", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"touched",
       [](const std::string& p) {
         // The first entry is the access time, which UTIME_OMIT leaves alone. The second sets the
         // modification time to 12345 s and 678 ns.
         struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 678}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    offerCopiedHook = c.change;
    auto t = offer(*st, device, path);
    ASSERT_FALSE(t) << c.what;
    EXPECT_TRUE(t.error().is(fixedError::conflict)) << c.what << ": " << t.error().text;
  }
  EXPECT_TRUE(taskFolders().empty());
  EXPECT_TRUE(listed().empty());
}

// The bad path stands in the middle or at the end, after files that can be offered, so the work
// already done for those has to be undone. The error text names the file at fault before the
// reason, and an empty list has no name to give.
TEST_F(offerStore, BatchCommitsAsAWholeOrLeavesNothing) {
  const std::string a = macFile("a.txt", "aaa"), c = macFile("c.txt", "ccc");
  macFile(".b", "bbb");
  fs::create_directory(files + "/b");

  struct Case {
    std::vector<std::string> paths;
    int status;
    std::string text;
  } cases[] = {
      {{a, files + "/missing.bin", c},
       500,
       "missing.bin · open " + files + "/missing.bin: No such file or directory"},
      {{a, files + "/.b", c}, 400, ".b · 无效的传输请求"},
      {{a, files + "/b", c}, 400, "b · 无效的传输请求"},
      {{a, c, "relative.txt"}, 400, "relative.txt · 无效的传输请求"},
      {{}, 400, "无效的传输请求"},
  };
  for (const auto& k : cases) {
    auto r = offerBatch(*st, device, k.paths);
    ASSERT_FALSE(r);
    EXPECT_EQ(statusOf(r.error()), k.status);
    EXPECT_EQ(r.error().text, k.text);
  }
  EXPECT_TRUE(offerBatch(*st, std::string(32, 'f'), {a}).error().is(fixedError::notFound));
  EXPECT_TRUE(taskFolders().empty());
  // The folder for batch marks exists from the start, but a failed batch must not leave a mark in
  // it.
  EXPECT_TRUE(fs::is_empty(root + "/offer-batches"));

  ASSERT_EQ(listed().size(), 0u);
  auto tasks = offerBatch(*st, device, {a, c});
  ASSERT_TRUE(tasks) << tasks.error().text;
  ASSERT_EQ(tasks->size(), 2u);
  // Results follow the order of the given paths, and both tasks carry the same batch id.
  EXPECT_EQ((*tasks)[0].name, "a.txt");
  EXPECT_EQ((*tasks)[1].name, "c.txt");
  const std::string batch = (*tasks)[0].batch;
  EXPECT_TRUE(idPattern(batch));
  EXPECT_EQ((*tasks)[1].batch, batch);
  // This file is the commit mark: tasks that carry the batch id count only once it exists.
  EXPECT_EQ(readFile(root + "/offer-batches/" + batch).value(), "{}\n");
  EXPECT_EQ(listed().size(), 2u);
  EXPECT_EQ(st->scanTasks().value().size(), 2u);
}

// Stops a batch halfway by staging a task without its mark. The record is on disk, yet listing,
// scan and download all act as if it did not exist.
TEST_F(offerStore, UncommittedBatchTasksAreInvisible) {
  const std::string path = macFile("a.txt", "aaa");
  const std::string batch = randomHex(16);
  auto t = stageOffer(*st, device, path, batch);
  ASSERT_TRUE(t);
  EXPECT_TRUE(fs::exists(root + "/tasks/" + t->id + "/task.json"));
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(st->scanTasks().value().empty());
  EXPECT_TRUE(downloadChunk(*st, t->id, device, 0, false).error().is(fixedError::notFound));
  // Writing the mark is the whole commit. The task's own files stay untouched, and the same
  // download now succeeds.
  ASSERT_TRUE(writeJSON(root + "/offer-batches/" + batch, "{}"));
  EXPECT_EQ(bytes(downloadChunk(*st, t->id, device, 0, false).value()), "aaa");
}

// One thread lists without pause while the other commits batches of four. A batch may be absent
// from a listing or present with all four tasks, so a count from 1 to 3 means that a commit was
// seen halfway.
TEST_F(offerStore, ListingsNeverSeePartOfABatch) {
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) paths.push_back(macFile("f" + std::to_string(i), std::string(64 * 1024, 'x')));
  ASSERT_TRUE(listed().empty());
  std::atomic<bool> done{false};
  std::atomic<int> partial{0}, looks{0};
  std::thread reader([&] {
    while (!done) {
      // Starts empty for each look, so the counts come from a single listing.
      std::map<std::string, int> perBatch;
      for (const auto& t : listed()) perBatch[t.batch]++;
      for (const auto& [batch, n] : perBatch) {
        if (n != 4) partial++;
      }
      looks++;
    }
  });
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(offerBatch(*st, device, paths));
  // Must come before join, because the reader leaves its loop only when it sees the flag.
  done = true;
  reader.join();
  // Without at least one finished look, a partial count of zero would prove nothing.
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  // Ten batches of four files each.
  EXPECT_EQ(listed().size(), 40u);
}

// The record a confirmed piece's successor will save is written ahead; only the very same save
// puts it in place, any other save removes it, and no temporary file stays behind either way.
TEST_F(offerStore, RecordsWrittenAheadServeOnlyTheSameSave) {
  // Three bytes over 8 MiB make exactly two pieces, so the first has a successor and the second is
  // the last.
  const task t = offer(*st, device, macFile("ahead.bin", std::string(8 * MiB + 3, 'a'))).value();
  const std::string folder = st->root() + "/tasks/" + t.id;
  // Counts the temporary files in the task folder, which are known by their name prefix.
  const auto temporaries = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
      n += entry.path().filename().string().starts_with(".writing-");
    return n;
  };
  std::optional<task> expected;
  // Confirming offset 0 predicts the next confirmed request, whose record will carry offset 8 MiB.
  ASSERT_TRUE(downloadChunk(*st, t.id, device, 0, true, &expected));
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->offset, 8 * MiB);
  std::optional<task> none;
  ASSERT_TRUE(downloadChunk(*st, t.id, device, 0, false, &none));
  EXPECT_FALSE(none);  // an unconfirmed request predicts nothing

  // Gives 0 when the file cannot be examined. The local st hides the fixture's store inside this
  // lambda.
  const auto inode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  st->prepareSave(*expected);
  EXPECT_EQ(temporaries(), 1);
  ino_t ahead = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().starts_with(".writing-")) ahead = inode(entry.path());
  EXPECT_EQ(st->load(t.id)->offset, 0);  // written ahead, not yet in place
  // This request saves offset 8 MiB, exactly the record prepared above, so the waiting file can be
  // used.
  ASSERT_TRUE(downloadChunk(*st, t.id, device, 8 * MiB, true, &none));
  EXPECT_FALSE(none);  // the last piece: the phone reports the end instead
  EXPECT_EQ(st->load(t.id)->offset, 8 * MiB);
  // A rename keeps the inode, while a record written afresh would be a different file.
  EXPECT_EQ(inode(folder + "/task.json"), ahead);  // the record written ahead, renamed into place
  EXPECT_EQ(temporaries(), 0);

  // Differs from the prepared record in the state alone, which is enough to make the prepared file
  // useless.
  task paused = *expected;
  paused.state = "paused";
  st->prepareSave(*expected);
  ASSERT_TRUE(st->save(paused));
  EXPECT_EQ(st->load(t.id)->state, "paused");
  EXPECT_EQ(temporaries(), 0);

  // One the engine's end finds unused is removed.
  st->prepareSave(*expected);
  EXPECT_EQ(temporaries(), 1);
  st->dropPreparedSaves();
  EXPECT_EQ(temporaries(), 0);
  EXPECT_EQ(st->load(t.id)->state, "paused");
}

TEST_F(offerStore, DownloadPiecesAndConfirmedOffsets) {
  std::string content(8 * MiB + 10, '\0');
  // The bytes run through a pattern of 256, and the second term shifts it by one every 4096 bytes,
  // so neighbouring blocks of that size differ.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  const task t = offer(*st, device, macFile("big.bin", content)).value();
  const std::int64_t size = t.size;

  // The last argument marks the offset as confirmed. Confirming 0 changes nothing, and only the
  // offset asked for is recorded, not the end of the piece being sent.
  auto first = bytes(downloadChunk(*st, t.id, device, 0, true).value());
  EXPECT_EQ(first, content.substr(0, 8 * MiB));
  EXPECT_EQ(st->load(t.id)->offset, 0);
  // A piece may start anywhere and is at most 8 MiB long: from 5 it ends at 8 MiB + 5, which
  // leaves 5 bytes of the file.
  EXPECT_EQ(bytes(downloadChunk(*st, t.id, device, 5, false).value()), content.substr(5, 8 * MiB));
  EXPECT_EQ(st->load(t.id)->offset, 0);  // unconfirmed: the offset stays
  EXPECT_EQ(bytes(downloadChunk(*st, t.id, device, 8 * MiB, true).value()), content.substr(8 * MiB));
  EXPECT_EQ(st->load(t.id)->offset, 8 * MiB);
  EXPECT_EQ(bytes(downloadChunk(*st, t.id, device, size - 1, false).value()),
            content.substr(content.size() - 1));
  ASSERT_TRUE(downloadChunk(*st, t.id, device, 3, true));
  EXPECT_EQ(st->load(t.id)->offset, 8 * MiB);  // never lowered

  // An offset equal to the size is refused too, since no byte lies there.
  for (std::int64_t bad : {size, size + 1, std::int64_t{-1}}) {
    EXPECT_TRUE(downloadChunk(*st, t.id, device, bad, false).error().is(fixedError::invalid)) << bad;
  }
  // A task of another phone gets the same answer as one that does not exist.
  const std::string other = st->pair("Other", false, "").value().dev.id;
  EXPECT_TRUE(downloadChunk(*st, t.id, other, 0, false).error().is(fixedError::notFound));
  // Ids use lower-case hex, so capitals are a malformed request, whereas a well-formed id without
  // a task is not found.
  EXPECT_TRUE(downloadChunk(*st, std::string(32, 'A'), device, 0, false).error().is(fixedError::invalid));
  EXPECT_TRUE(downloadChunk(*st, randomHex(16), device, 0, false).error().is(fixedError::notFound));

  // An incoming task of the same phone is no download.
  task manifest;
  manifest.name = "up.bin";
  manifest.size = 3;
  manifest.sha256 = digest("abc");
  const std::string incoming = randomHex(16);
  ASSERT_TRUE(st->begin(incoming, device, manifest));
  EXPECT_TRUE(downloadChunk(*st, incoming, device, 0, false).error().is(fixedError::notFound));
  EXPECT_TRUE(reportProgress(*st, incoming, device, 0, "").error().is(fixedError::notFound));

  // Each state has its own error, and a paused task can still be canceled. Canceling also deletes
  // the copy.
  ASSERT_TRUE(st->control(t.id, "", "pause"));
  EXPECT_TRUE(downloadChunk(*st, t.id, device, 0, false).error().is(fixedError::paused));
  EXPECT_TRUE(reportProgress(*st, t.id, device, 0, "").error().is(fixedError::paused));
  ASSERT_TRUE(st->control(t.id, "", "cancel"));
  EXPECT_TRUE(downloadChunk(*st, t.id, device, 0, false).error().is(fixedError::canceled));
  EXPECT_TRUE(reportProgress(*st, t.id, device, 0, "").error().is(fixedError::canceled));
  EXPECT_FALSE(fs::exists(root + "/tasks/" + t.id + "/source"));
}

TEST_F(offerStore, DigestsWorkedOutAheadNameTheirBytes) {
  std::string content(8 * MiB + 10, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + i / 512);
  const task t = offer(*st, device, macFile("ahead.bin", content)).value();

  // The piece after the first is the rest of the copy; there is none after the last.
  auto first = downloadChunk(*st, t.id, device, 0, false).value();
  // Two pieces cover the file, so the second has 10 bytes and following() has nothing to give
  // after it.
  auto next = first.following();
  ASSERT_TRUE(next);
  EXPECT_EQ(bytes(*next), content.substr(8 * MiB));
  EXPECT_FALSE(next->following());

  // A digest is given once, for the same bytes asked again, and for nothing else.
  pieceDigests digests;
  digests.put(*next, next->sha256().value());
  // This piece overlaps the known one but starts a byte earlier, so the digest does not fit it and
  // must stay for the right request.
  EXPECT_FALSE(digests.take(downloadChunk(*st, t.id, device, 8 * MiB - 1, false).value()));
  auto asked = downloadChunk(*st, t.id, device, 8 * MiB, true).value();
  EXPECT_EQ(digests.take(asked), digest(content.substr(8 * MiB)));
  EXPECT_FALSE(digests.take(asked));

  // A copy replaced under the same name (another file) does not take a digest of the old one.
  digests.put(asked, "0000");
  const std::string source = root + "/tasks/" + t.id + "/source";
  // The old copy is renamed rather than deleted, so its inode stays in use and the new file cannot
  // be given the same one.
  ASSERT_EQ(::rename(source.c_str(), (source + ".old").c_str()), 0);
  // Same path, size and content as before, so neither the name nor the length can tell the two
  // files apart.
  std::ofstream(source, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  EXPECT_FALSE(digests.take(downloadChunk(*st, t.id, device, 8 * MiB, false).value()));
}

TEST_F(offerStore, ProgressReportsRaiseAndComplete) {
  const std::string content = "0123456789";
  const task t = offer(*st, device, macFile("p.bin", content)).value();
  const std::string sha = digest(content);

  EXPECT_EQ(reportProgress(*st, t.id, device, 6, "").value().offset, 6);
  // A late report with a lower offset is no error. It answers with the stored 6.
  auto lower = reportProgress(*st, t.id, device, 2, "");
  EXPECT_EQ(lower.value().offset, 6);
  EXPECT_FALSE(lower->complete);

  struct Case {
    std::int64_t offset;
    std::string sha;
  } refused[] = {{-1, ""}, {11, ""}, {9, sha}, {10, digest("other")}, {10, std::string(sha).substr(0, 63)}};
  // Refused are offsets outside 0 to 10, a digest sent before the end, a wrong digest and one that
  // is a character short.
  for (const auto& c : refused) {
    EXPECT_TRUE(reportProgress(*st, t.id, device, c.offset, c.sha).error().is(fixedError::invalid))
        << c.offset;
  }
  EXPECT_EQ(st->load(t.id)->offset, 6);
  // Reaching the end is not enough: without the digest the task stays open.
  EXPECT_EQ(reportProgress(*st, t.id, device, 10, "").value().complete, false);
  auto done = reportProgress(*st, t.id, device, 10, sha);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->complete);
  EXPECT_EQ(done->offset, 10);
  EXPECT_TRUE(st->load(t.id)->complete);
  EXPECT_TRUE(listed().at(0).complete);

  // A zero-byte file has no piece to download; only the progress report completes it.
  const task empty = offer(*st, device, macFile("empty.bin", "")).value();
  EXPECT_EQ(empty.size, 0);
  EXPECT_EQ(empty.sha256, digest(""));
  EXPECT_TRUE(downloadChunk(*st, empty.id, device, 0, false).error().is(fixedError::invalid));
  // Offset 0 is already the end here, so the digest of no bytes completes the task.
  EXPECT_TRUE(reportProgress(*st, empty.id, device, 0, digest("")).value().complete);
}

}  // namespace
