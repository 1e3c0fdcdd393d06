// What the handler asks of its file system: which calls each method makes (a remote storage pays
// for every one), that every call sees the request and its attached values, and that validators
// pruned while opening a file are honoured.
#include "fake_http.hpp"

namespace webdav::testing {
namespace {

struct Marker {
  std::string text;
};

// An open file that notes the spans it is told of.
class RecordingFile : public ReadFile {
 public:
  RecordingFile(std::unique_ptr<ReadFile> inner, std::vector<std::string>& calls)
      : inner_(std::move(inner)), calls_(calls) {}
  const FileInfo& info() const override { return inner_->info(); }
  net::awaitable<Result<std::size_t>> read(std::uint64_t offset, std::span<char> buffer) override {
    auto r = co_await inner_->read(offset, buffer);
    co_return r;
  }
  void willRead(std::uint64_t offset, std::uint64_t length) override {
    calls_.push_back("willRead " + std::to_string(offset) + "+" + std::to_string(length));
  }

 private:
  std::unique_ptr<ReadFile> inner_;
  std::vector<std::string>& calls_;
};

// An open file that lends out its own buffer: at most 4 bytes per view, so a body takes several,
// and each view is overwritten by the next. Fails every view from failAt on.
class LendingFile : public ReadFile {
 public:
  LendingFile(std::unique_ptr<ReadFile> inner, std::uint64_t failAt)
      : inner_(std::move(inner)), failAt_(failAt) {}
  const FileInfo& info() const override { return inner_->info(); }
  net::awaitable<Result<std::size_t>> read(std::uint64_t, std::span<char>) override {
    ADD_FAILURE() << "a file that lends its buffer is read through views";
    co_return std::unexpected(Error::io);
  }
  bool viewable() const override { return true; }
  net::awaitable<Result<std::string_view>> view(std::uint64_t offset, std::size_t max) override {
    if (offset >= failAt_) co_return std::unexpected(Error::upstream);
    buffer_.assign(std::min<std::size_t>(max, 4), '?');
    auto n = co_await inner_->read(offset, std::span<char>(buffer_.data(), buffer_.size()));
    if (!n) co_return std::unexpected(n.error());
    co_return std::string_view(buffer_.data(), *n);
  }

 private:
  std::unique_ptr<ReadFile> inner_;
  std::uint64_t failAt_;
  std::string buffer_;
};

class RecordingFs : public FileSystem {
 public:
  explicit RecordingFs(std::shared_ptr<FileSystem> inner) : inner_(std::move(inner)) {}
  std::vector<std::string> calls;
  std::vector<std::string> markers;  // Marker text seen per call ("-" when missing)
  bool pruneTimeValidators = false;
  std::optional<std::uint64_t> lendFailingAt;  // open files as LendingFile

  net::awaitable<Result<FileInfo>> stat(const Context& ctx, std::string path) override {
    note(ctx, "stat " + path);
    auto r = co_await inner_->stat(ctx, path);
    co_return r;
  }
  net::awaitable<Result<std::vector<FileInfo>>> list(const Context& ctx, std::string path) override {
    note(ctx, "list " + path);
    auto r = co_await inner_->list(ctx, path);
    co_return r;
  }
  net::awaitable<Result<std::unique_ptr<ReadFile>>> openRead(const Context& ctx, std::string path) override {
    note(ctx, "openRead " + path);
    if (pruneTimeValidators) ctx.request.headers.erase("If-Modified-Since");
    auto r = co_await inner_->openRead(ctx, path);
    if (r && lendFailingAt) *r = std::make_unique<LendingFile>(std::move(*r), *lendFailingAt);
    else if (r) *r = std::make_unique<RecordingFile>(std::move(*r), calls);
    co_return r;
  }
  net::awaitable<Result<std::unique_ptr<WriteFile>>> create(const Context& ctx, std::string path) override {
    note(ctx, "create " + path);
    auto r = co_await inner_->create(ctx, path);
    co_return r;
  }
  net::awaitable<Outcome> mkdir(const Context& ctx, std::string path) override {
    note(ctx, "mkdir " + path);
    auto r = co_await inner_->mkdir(ctx, path);
    co_return r;
  }
  net::awaitable<Outcome> remove(const Context& ctx, std::string path) override {
    note(ctx, "remove " + path);
    auto r = co_await inner_->remove(ctx, path);
    co_return r;
  }
  net::awaitable<Outcome> rename(const Context& ctx, std::string from, std::string to) override {
    note(ctx, "rename " + from + " " + to);
    auto r = co_await inner_->rename(ctx, from, to);
    co_return r;
  }

 private:
  void note(const Context& ctx, std::string call) {
    calls.push_back(ctx.request.method + " " + call);
    auto m = ctx.values.get<Marker>();
    markers.push_back(m ? m->text : "-");
  }
  std::shared_ptr<FileSystem> inner_;
};

class ContractTest : public DavFixture {
 protected:
  void SetUp() override {
    DavFixture::SetUp();
    recording_ = std::make_shared<RecordingFs>(fs_);
    Options o;
    o.prefix = prefix_;
    o.fileSystem = recording_;
    o.locks = locks_;
    handler_ = std::make_unique<Handler>(o);
  }
  std::vector<std::string> callsOf(Call c) {
    recording_->calls.clear();
    run(*handler_, c);
    return recording_->calls;
  }
  std::shared_ptr<RecordingFs> recording_;
};

TEST_F(ContractTest, EachMethodMakesOnlyTheCallsItNeeds) {
  makeDir("d");
  for (int i = 0; i < 5; ++i) writeFile("d/f" + std::to_string(i), "x");
  writeFile("a", "1");
  using V = std::vector<std::string>;
  EXPECT_EQ(callsOf({"OPTIONS", "/Pixel%208/d"}), V{});
  EXPECT_EQ(callsOf({"PROPFIND", "/Pixel%208/d", {{"Depth", "1"}}}),
            (V{"PROPFIND stat /d", "PROPFIND list /d"}));
  EXPECT_EQ(callsOf({"PROPFIND", "/Pixel%208/d/f1", {{"Depth", "1"}}}), (V{"PROPFIND stat /d/f1"}));
  EXPECT_EQ(callsOf({"GET", "/Pixel%208/a"}), (V{"GET openRead /a", "willRead 0+1"}));
  EXPECT_EQ(callsOf({"HEAD", "/Pixel%208/a"}), (V{"HEAD openRead /a"}));
  // Uploads and folder creation go straight to the file system, so it can refuse (or drop)
  // names it does not keep without any other call.
  EXPECT_EQ(callsOf({"PUT", "/Pixel%208/._a", {}, "meta"}), (V{"PUT create /._a"}));
  EXPECT_EQ(callsOf({"MKCOL", "/Pixel%208/e"}), (V{"MKCOL mkdir /e"}));
  EXPECT_EQ(callsOf({"DELETE", "/Pixel%208/e"}), (V{"DELETE stat /e", "DELETE remove /e"}));
  EXPECT_EQ(callsOf({"MOVE", "/Pixel%208/a", {{"Destination", "/Pixel%208/b"}}}),
            (V{"MOVE stat /a", "MOVE stat /b", "MOVE rename /a /b"}));
  EXPECT_EQ(callsOf({"COPY", "/Pixel%208/b", {{"Destination", "/Pixel%208/c"}}}), V{});
}

// A storage that fetches ahead learns exactly the bytes the answer carries, and nothing when
// the answer carries none.
TEST_F(ContractTest, ReadsAnnounceTheSpanTheAnswerCarries) {
  writeFile("f", "0123456789");
  auto etag = call("HEAD", "/Pixel%208/f").header("ETag");
  struct {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::vector<std::string> spans;
  } cases[] = {
      {"GET", {}, 200, {"willRead 0+10"}},
      {"GET", {{"Range", "bytes=2-4"}}, 206, {"willRead 2+3"}},
      {"GET", {{"Range", "bytes=-3"}}, 206, {"willRead 7+3"}},
      {"GET", {{"Range", "bytes=8-100"}}, 206, {"willRead 8+2"}},
      {"GET", {{"Range", "bytes=20-30"}}, 416, {}},
      {"GET", {{"If-None-Match", etag}}, 304, {}},
      {"HEAD", {}, 200, {}},
  };
  for (auto& c : cases) {
    std::string what = c.method;
    for (auto& [k, v] : c.headers) what += " " + k + ": " + v;
    SCOPED_TRACE(what);
    recording_->calls.clear();
    auto r = run(*handler_, Call{c.method, "/Pixel%208/f", c.headers});
    EXPECT_EQ(r.status, c.status);
    std::vector<std::string> spans;
    for (auto& call : recording_->calls)
      if (call.starts_with("willRead")) spans.push_back(call);
    EXPECT_EQ(spans, c.spans);
  }
}

// Bytes lent out by the file reach the answer as they are, piece after piece; a view that
// fails after the head went out leaves the body short of its length, one that fails on the first
// piece is answered with the failure's status before any head goes out.
TEST_F(ContractTest, LentBuffersMakeTheSameAnswers) {
  writeFile("f", "0123456789");
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t failAt;
    int status;
    std::string body;
  } cases[] = {
      {{}, UINT64_MAX, 200, "0123456789"},
      {{{"Range", "bytes=2-8"}}, UINT64_MAX, 206, "2345678"},
      {{{"Range", "bytes=-3"}}, UINT64_MAX, 206, "789"},
      {{}, 4, 200, "0123"},
      {{}, 0, 502, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body + " fail at " + std::to_string(c.failAt));
    recording_->lendFailingAt = c.failAt;
    auto r = run(*handler_, Call{"GET", "/Pixel%208/f", c.headers});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Content-Length"), c.status == 200 ? "10" : std::to_string(c.body.size()));
  }
}

TEST_F(ContractTest, CallsSeeTheAttachedValues) {
  writeFile("a", "1");
  Values values;
  values.set(std::make_shared<Marker>(Marker{"request 7"}));
  recording_->markers.clear();
  run(*handler_, Call{"PROPFIND", "/Pixel%208/", {{"Depth", "1"}}}, values);
  run(*handler_, Call{"PUT", "/Pixel%208/b", {}, "x"}, values);
  ASSERT_EQ(recording_->markers.size(), 3u);
  for (auto& m : recording_->markers) EXPECT_EQ(m, "request 7");
}

TEST_F(ContractTest, ValidatorsPrunedWhileOpeningAreNotUsed) {
  writeFile("a", "1");
  auto modified = call("HEAD", "/Pixel%208/a").header("Last-Modified");
  EXPECT_EQ(call("GET", "/Pixel%208/a", {{"If-Modified-Since", modified}}).status, 304);
  recording_->pruneTimeValidators = true;
  auto r = call("GET", "/Pixel%208/a", {{"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "1");
}

}  // namespace
}  // namespace webdav::testing
