// PUT, GET, HEAD, DELETE, MKCOL and MOVE against a local folder.
#include "fake_http.hpp"

namespace webdav::testing {
namespace {

using FilesTest = DavFixture;

// Returns the bare names directly inside p, sorted because directory_iterator promises no order.
// Tests compare the whole list with an expected one, so a leftover temporary file shows up as an
// extra element.
std::vector<std::string> folderEntries(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(p)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(FilesTest, PutThenGetRoundTripsBytes) {
  std::string data;
  // The cast wraps at 256, and since 7 shares no factor with 256 the data runs through all 256
  // byte values, zero bytes and line ends included. Any text conversion on the way would alter it.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7);
  // "%20" is a space and the "8" after it is a plain character, so this addresses "a b.bin" under
  // the prefix "/Pixel 8". The 201 stands for a newly created file.
  auto put = call("PUT", "/Pixel%208/a%20b.bin", {}, data);
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.header("ETag"), "") << "an upload answer carries no entity tag";
  // Reads the disk directly instead of going through GET, so the decoded file name and the stored
  // bytes are proved independently of the download below.
  EXPECT_EQ(readFile("a b.bin"), data);
  EXPECT_EQ(folderEntries(root_), std::vector<std::string>{"a b.bin"}) << "no staging left";

  auto get = call("GET", "/Pixel%208/a%20b.bin");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, data);
  EXPECT_EQ(get.header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(get.header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(get.header("ETag").empty());
  EXPECT_FALSE(get.header("Last-Modified").empty());

  // Overwriting answers 204 instead of 201. The new body is far shorter than the 300000 bytes
  // before it, so the exact comparison also proves that no tail of the old content survives.
  auto replace = call("PUT", "/Pixel%208/a%20b.bin", {}, "short");
  EXPECT_EQ(replace.status, 204);
  EXPECT_EQ(readFile("a b.bin"), "short");
  EXPECT_EQ(call("PUT", "/Pixel%208/empty", {}, "").status, 201);
  EXPECT_EQ(readFile("empty"), "");
}

TEST_F(FilesTest, PutFailures) {
  makeDir("dir");
  // The content "keep" is a marker: the refused uploads below send "new", so a single write that
  // slips through is visible afterwards.
  writeFile("file", "keep");
  // A parent that is missing or is itself a file gives 409, while a target that is a folder or the
  // share's root gives 405. A partial upload with Content-Range is refused with 400 before it can
  // replace the whole file. The last two fail their preconditions: the entity tag differs, and "*"
  // demands that the file not exist yet.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"/Pixel%208/missing/x", {}, 409},
      {"/Pixel%208/file/x", {}, 409},
      {"/Pixel%208/dir", {}, 405},
      {"/Pixel%208/", {}, 405},
      {"/Pixel%208/file", {{"Content-Range", "bytes 0-1/4"}}, 400},
      {"/Pixel%208/file", {{"If-Match", "\"nope\""}}, 412},
      {"/Pixel%208/file", {{"If-None-Match", "*"}}, 412},
  };
  // The cases share one folder with no reset between them, which works because a refused PUT must
  // change nothing.
  for (auto& c : cases) EXPECT_EQ(call("PUT", c.path, c.headers, "new").status, c.status) << c.path;
  EXPECT_EQ(readFile("file"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "dir"));

  // A body that breaks off leaves neither the file nor a staging file behind.
  auto broken = call(Call{"PUT", "/Pixel%208/partial", {}, "abc", true});
  EXPECT_EQ(broken.status, 400);
  // The exact list also covers the table above: no refused PUT may have created the absent parent
  // "missing" on its way to the 409.
  EXPECT_EQ(folderEntries(root_), (std::vector<std::string>{"dir", "file"}));
  // If-None-Match: * creates only.
  EXPECT_EQ(call("PUT", "/Pixel%208/fresh", {{"If-None-Match", "*"}}, "n").status, 201);
}

TEST_F(FilesTest, GetRangesAndPreconditions) {
  // Each digit equals its own offset, so an expected body can be read straight off the range:
  // bytes 2-4 are "234".
  writeFile("f", "0123456789");
  auto head = call("HEAD", "/Pixel%208/f");
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "10");
  // The table below sends these validators back to the server, so they have to come from the live
  // answer and the file must not be touched in between.
  const std::string etag = head.header("ETag"), modified = head.header("Last-Modified");

  // Range ends are inclusive. With 10 bytes, "7-" runs to 9, "-2" means the last two and starts at
  // 10 - 2 = 8, and "5-100" is clipped to 5-9. A start of 10 is already past the end and gives
  // 416, as does a malformed range. Two ranges in one header are answered with the whole file and
  // 200.
  struct Case {
    std::string method;
    // Needs at least one entry, because the failure label below reads headers[0].
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // An empty contentRange means the header must be absent. A failed If-Range does not refuse the
    // request but drops the range, hence 200 with the full body, whereas a failed If-Match gives
    // 412.
    std::string body, contentRange;
  } cases[] = {
      {"GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"GET", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"GET", {{"Range", "bytes=5-100"}}, 206, "56789", "bytes 5-9/10"},
      {"GET", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=10-"}}, 416, "", "bytes */10"},
      {"GET", {{"Range", "bytes=x-y"}}, 416, "", "bytes */10"},
      {"HEAD", {{"Range", "bytes=2-4"}}, 206, "", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", etag}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", "\"old\""}}, 200, "0123456789", ""},
      {"GET", {{"Range", "bytes=2-4"}, {"If-Range", modified}}, 206, "234", "bytes 2-4/10"},
      {"GET", {{"If-None-Match", etag}}, 304, "", ""},
      {"GET", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"GET", {{"If-Match", "\"old\""}}, 412, "", ""},
      {"GET", {{"If-Match", etag}, {"Range", "bytes=0-0"}}, 206, "0", "bytes 0-0/10"},
      {"GET", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}, 412, "", ""},
  };
  for (auto& c : cases) {
    auto r = call(c.method, "/Pixel%208/f", c.headers);
    std::string what = c.method + " " + c.headers[0].first + ": " + c.headers[0].second;
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.body, c.body) << what;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << what;
    if (c.status == 206) {
      // Derives the length from the expected range: "bytes 2-4/10" gives a = 2 and b = 4, so 4 - 2
      // + 1 = 3. The HEAD case is held to the same value although its body is empty.
      unsigned long a = 0, b = 0;
      std::sscanf(c.contentRange.c_str(), "bytes %lu-%lu", &a, &b);
      EXPECT_EQ(r.header("Content-Length"), std::to_string(b - a + 1)) << what;
    }
  }
  makeDir("d");
  EXPECT_EQ(call("GET", "/Pixel%208/d").status, 405);
  EXPECT_EQ(call("GET", "/Pixel%208/nothing").status, 404);
}

// A file system whose reads fail from one offset on, lending its bytes (as the phone's drive
// does) or copying them.
class FailingReads : public FileSystem {
 public:
  // failAt is an absolute offset in the file, not a count of bytes served, so a range request that
  // starts beyond it fails on its first read.
  FailingReads(std::shared_ptr<FileSystem> inner, std::uint64_t failAt, Error error, bool viewable)
      : inner_(std::move(inner)), failAt_(failAt), error_(error), viewable_(viewable) {}

  // This and the other operations apart from openRead pass straight through to the inner file
  // system, so only reading file content can fail artificially.
  net::awaitable<Result<FileInfo>> stat(const Context& ctx, std::string path) override {
    co_return co_await inner_->stat(ctx, std::move(path));
  }
  net::awaitable<Result<std::vector<FileInfo>>> list(const Context& ctx, std::string path) override {
    co_return co_await inner_->list(ctx, std::move(path));
  }
  // An error from the inner open is passed on unchanged. A successful open is wrapped in File,
  // which keeps a reference to this object, so the file system must outlive the files it opens.
  net::awaitable<Result<std::unique_ptr<ReadFile>>> openRead(const Context& ctx, std::string path) override {
    auto file = co_await inner_->openRead(ctx, std::move(path));
    if (!file) co_return std::unexpected(file.error());
    std::unique_ptr<ReadFile> failing = std::make_unique<File>(std::move(*file), *this);
    co_return failing;
  }
  net::awaitable<Result<std::unique_ptr<WriteFile>>> create(const Context& ctx, std::string path) override {
    co_return co_await inner_->create(ctx, std::move(path));
  }
  net::awaitable<Outcome> mkdir(const Context& ctx, std::string path) override {
    co_return co_await inner_->mkdir(ctx, std::move(path));
  }
  net::awaitable<Outcome> remove(const Context& ctx, std::string path) override {
    co_return co_await inner_->remove(ctx, std::move(path));
  }
  net::awaitable<Outcome> rename(const Context& ctx, std::string from, std::string to) override {
    co_return co_await inner_->rename(ctx, std::move(from), std::move(to));
  }

 private:
  class File : public ReadFile {
   public:
    File(std::unique_ptr<ReadFile> inner, FailingReads& fs) : inner_(std::move(inner)), fs_(fs) {}
    const FileInfo& info() const override { return inner_->info(); }
    // Serves bytes up to failAt and fails from there on. With failAt 4096, a read at 0 into an
    // 8192 byte buffer is cut to at most 4096 bytes, and the next read at 4096 returns the error.
    net::awaitable<Result<std::size_t>> read(std::uint64_t offset, std::span<char> buffer) override {
      // Has to come before the subtraction below: the offsets are unsigned, so failAt - offset
      // would wrap to a huge number for a later offset.
      if (offset >= fs_.failAt_) co_return std::unexpected(fs_.error_);
      co_return co_await inner_->read(
          offset, buffer.first(std::min<std::uint64_t>(buffer.size(), fs_.failAt_ - offset)));
    }
    bool viewable() const override { return fs_.viewable_; }
    // Goes through read(), so lending and copying fail at the same offset. The returned view
    // points into held_ and is good only until the next view() call or the end of this File.
    net::awaitable<Result<std::string_view>> view(std::uint64_t offset, std::size_t max) override {
      held_.resize(max);
      auto n = co_await read(offset, std::span<char>(held_.data(), max));
      if (!n) co_return std::unexpected(n.error());
      // The view covers the *n bytes actually read, which can be fewer than the max bytes held_
      // was sized for.
      co_return std::string_view(held_.data(), *n);
    }

   private:
    std::unique_ptr<ReadFile> inner_;
    FailingReads& fs_;
    // Backing store for the views handed out by view(); the plain read path does not use it.
    std::string held_;
  };

  std::shared_ptr<FileSystem> inner_;
  std::uint64_t failAt_;
  Error error_;
  bool viewable_;
};

// A read that fails before any byte went out is answered with the failure's status and none of
// the file's headers; one that fails later can only cut the body short of its Content-Length.
TEST_F(FilesTest, ReadFailuresBeforeAndAfterTheHead) {
  // The file is 3 * 4096 + 5 = 12293 bytes long, so failures after one or two pieces still fall
  // well inside it.
  constexpr std::size_t piece = 4096;
  std::string data;
  // 26 does not divide 4096, so the pieces start at different letters ('a', then 'o') and a
  // repeated or misplaced piece would be noticed.
  for (std::size_t i = 0; i < 3 * piece + 5; ++i) data += static_cast<char>('a' + i % 26);
  writeFile("f", data);
  // With failAt 0 the error decides the status. The fourth case starts its range exactly at the
  // failing offset 4097, so nothing has been sent there either. In the last two the status is
  // already out: the range from 10 that breaks at 8192 delivers 8192 - 10 = 8182 bytes under a
  // 206.
  struct Case {
    std::uint64_t failAt;
    Error error;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {0, Error::upstream, {}, 502, ""},
      {0, Error::timeout, {}, 504, ""},
      {0, Error::notFound, {}, 404, ""},
      {piece + 1, Error::upstream, {{"Range", "bytes=" + std::to_string(piece + 1) + "-"}}, 502, ""},
      {piece, Error::upstream, {}, 200, data.substr(0, piece)},
      {2 * piece, Error::timeout, {{"Range", "bytes=10-"}}, 206, data.substr(10, 2 * piece - 10)},
  };
  // Both ways of reading must give the same answers, so each case runs once with lent views and
  // once with copied reads.
  for (bool viewable : {true, false}) {
    for (auto& c : cases) {
      std::string what = std::string(viewable ? "view" : "read") + " failing at " + std::to_string(c.failAt) +
                         " with " + std::string(errorName(c.error));
      // The failing file system differs per case, so each gets its own handler. It wraps the
      // fixture's folder and uses the piece size from which the failure offsets were computed.
      Options o;
      o.prefix = prefix_;
      o.fileSystem = std::make_shared<FailingReads>(fs_, c.failAt, c.error, viewable);
      o.locks = locks_;
      o.readPiece = piece;
      Handler handler(o);
      auto r = run(handler, Call{"GET", "/Pixel%208/f", c.headers});
      EXPECT_EQ(r.status, c.status) << what;
      // Compares with EXPECT_TRUE so that a mismatch prints the label instead of thousands of body
      // bytes.
      EXPECT_TRUE(r.body == c.body) << what;
      if (c.status >= 400) {
        EXPECT_EQ(r.header("Content-Length"), "0") << what;
        for (auto name : {"Content-Range", "ETag", "Last-Modified", "Accept-Ranges", "Content-Type"})
          EXPECT_EQ(r.header(name), "") << what << ": " << name;
      } else {
        // The announced length is the only sign of trouble left to the client, for example 12293
        // promised and 4096 received.
        EXPECT_NE(r.header("Content-Length"), std::to_string(r.body.size()))
            << what << ": the body is cut short";
      }
    }
  }
}

TEST_F(FilesTest, MkcolAndDelete) {
  writeFile("plain", "x");
  // Order matters: the first case creates "new", and the second relies on it being there. A
  // request body gives 415, and the root counts as an existing resource.
  struct Case {
    std::string path, body;
    int status;
  } cases[] = {
      {"/Pixel%208/new", "", 201},       {"/Pixel%208/new", "", 405},        // exists
      {"/Pixel%208/plain", "", 405},                                         // a file has that name
      {"/Pixel%208/no/parent", "", 409}, {"/Pixel%208/plain/sub", "", 409},  // the parent is a file
      {"/Pixel%208/body", "<x/>", 415},  {"/Pixel%208/", "", 405},
  };
  for (auto& c : cases) EXPECT_EQ(call("MKCOL", c.path, {}, c.body).status, c.status) << c.path;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "new"));
  EXPECT_FALSE(exists("body"));

  // Three nested levels with a file at the bottom show that DELETE removes a whole tree. The
  // second DELETE answers 404 because nothing is left.
  makeDir("tree/a/b");
  writeFile("tree/a/b/c", "1");
  EXPECT_EQ(call("DELETE", "/Pixel%208/tree").status, 204);
  EXPECT_FALSE(exists("tree"));
  EXPECT_EQ(call("DELETE", "/Pixel%208/tree").status, 404);
  EXPECT_EQ(call("DELETE", "/Pixel%208/plain").status, 204);
  // The root is refused with and without its trailing slash, and the folder itself must survive
  // both attempts.
  EXPECT_EQ(call("DELETE", "/Pixel%208/").status, 403);
  EXPECT_EQ(call("DELETE", "/Pixel%208").status, 403);
  EXPECT_TRUE(std::filesystem::is_directory(root_));
}

TEST_F(FilesTest, MoveRules) {
  // Runs before each case, since a successful move consumes "src" and may replace "dst". The
  // distinct contents tell afterwards which file ended up where.
  auto reset = [&] {
    // The file system holds the root folder open, so only its content is replaced.
    for (auto& e : std::filesystem::directory_iterator(root_)) std::filesystem::remove_all(e);
    writeFile("src", "source");
    writeFile("dst", "target");
    makeDir("dir/sub");
    writeFile("dir/sub/f", "inner");
  };
  const std::string base = "http://" + kHost + "/Pixel%208/";
  // A new target gives 201 and a replaced one 204, and a missing Overwrite header counts as "T".
  // Another host or a path outside the prefix gives 502. Moving onto itself, into its own subtree,
  // onto its own parent or from or to the root gives 403.
  struct Case {
    // Relative to the share, so an empty string is the root itself.
    std::string from;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string srcAfter, dstAfter;  // content of "src" and "dst" afterwards ("-" = absent)
  } cases[] = {
      {"src", {{"Destination", base + "new"}}, 201, "-", "target"},
      {"src", {{"Destination", base + "dst"}}, 204, "-", "source"},
      {"src", {{"Destination", base + "dst"}, {"Overwrite", "T"}}, 204, "-", "source"},
      {"src", {{"Destination", base + "dst"}, {"Overwrite", "F"}}, 412, "source", "target"},
      {"src", {{"Destination", "/Pixel%208/d%20st"}}, 201, "-", "target"},
      {"src", {}, 400, "source", "target"},
      {"src", {{"Destination", base + "dst"}, {"Overwrite", "maybe"}}, 400, "source", "target"},
      {"src", {{"Destination", base + "dst"}, {"Depth", "0"}}, 400, "source", "target"},
      {"src", {{"Destination", "http://elsewhere/Pixel%208/x"}}, 502, "source", "target"},
      {"src", {{"Destination", "http://" + kHost + "/Other/x"}}, 502, "source", "target"},
      {"src", {{"Destination", base + "src"}}, 403, "source", "target"},
      {"src", {{"Destination", base}}, 403, "source", "target"},
      {"src", {{"Destination", base + "../x"}}, 400, "source", "target"},
      {"src", {{"Destination", base + "no/parent"}}, 409, "source", "target"},
      {"nothing", {{"Destination", base + "x"}}, 404, "source", "target"},
      {"dir", {{"Destination", base + "dir/sub/inside"}}, 403, "source", "target"},
      {"dir/sub", {{"Destination", base + "dir"}}, 403, "source", "target"},
      {"", {{"Destination", base + "x"}}, 403, "source", "target"},
  };
  for (auto& c : cases) {
    reset();
    auto r = call("MOVE", "/Pixel%208/" + c.from, c.headers);
    std::string what = c.from + " -> " + (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(exists("src") ? readFile("src") : "-", c.srcAfter) << what;
    EXPECT_EQ(exists("dst") ? readFile("dst") : "-", c.dstAfter) << what;
    // Checked after each case because moving "dir" into itself, or "dir/sub" over its own parent,
    // could destroy this file.
    EXPECT_EQ(readFile("dir/sub/f"), "inner") << what;
  }
  reset();
  // A folder may replace a plain file: "dst" turns from a file into a directory, so its former
  // content gives way to the moved subtree.
  EXPECT_EQ(call("MOVE", "/Pixel%208/dir", {{"Destination", base + "dst"}}).status, 204);
  EXPECT_EQ(readFile("dst/sub/f"), "inner");
  EXPECT_FALSE(exists("dir"));
}

}  // namespace
}  // namespace webdav::testing
