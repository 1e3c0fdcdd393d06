/*
 * Exercises the phone's side and the engine's side of a per-device catalog. parseOrviUpdate turns
 * a JSON body into an orviUpdate; orviCatalogs::update applies it, starting, renewing or refusing
 * a session, and answers with the requests still pending; request adds one for a file in the live
 * catalog. Failure texts and copy destinations go out through callbacks, which the fixture records
 * or makes fail. Time comes from a clock the tests move, so expiry is checked to the millisecond
 * without sleeping.
 */
#include "engine/orvi.hpp"

#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace ostrane;
using nlohmann::json;

namespace {

// The letters are hex digits on purpose: ids are 32 lowercase hex characters, and the parser
// refuses a session such as 32 times 'A'.
const std::string dev = std::string(32, 'd');
const std::string sessionA = std::string(32, 'a');
const std::string sessionB = std::string(32, 'b');

// Zero padding gives a valid id for a small number: 1 becomes 31 zeros and a 1. The buffer holds
// 32 digits and the terminator.
std::string fileId(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n);
  return buf;
}

json fileJson(int n, bool directory = false) {
  json f = {
      {"id", fileId(n)}, {"album", "Camera"}, {"name", "IMG_" + std::to_string(n) + ".jpg"}, {"size", n}};
  // The key is added only for a folder, so plain files also test that "directory" may be absent.
  if (directory) f["directory"] = true;
  return f;
}

orviUpdate parsed(const json& body) {
  auto u = parseOrviUpdate(body);
  EXPECT_TRUE(u.has_value()) << body.dump();
  // A failed parse is recorded as a test failure, and an empty update is returned so that the
  // caller does not read a missing value.
  return u.value_or(orviUpdate{});
}

// The explicit array_t keeps "files" a list even when it is empty. An empty list still publishes a
// catalog and starts a session, whereas a body without "files" can only renew one.
orviUpdate publish(const std::string& session, std::initializer_list<json> files) {
  return parsed({{"session", session}, {"files", json::array_t(files)}});
}

// Leaves out "files", which is what makes the update a keep-alive. An empty ack or failure is left
// out of the body too.
orviUpdate keepAlive(const std::string& session, const std::string& ack = "",
                     const std::string& failure = "") {
  json body = {{"session", session}};
  if (!ack.empty()) body["ack"] = ack;
  if (!failure.empty()) body["failure"] = failure;
  return parsed(body);
}

// A catalog set with a clock the test moves and records of what the task store was asked to do.
struct OrviSessions : ::testing::Test {
  orviCatalogs cat;
  sysTime clock = std::chrono::system_clock::now();
  // Pairs led by the request id: pulls hold the failure text, destinations the path. Their order
  // is the order of the calls.
  std::vector<std::pair<std::string, std::string>> pulls, destinations;
  // Makes both callbacks fail, to show what the catalog leaves undone when the store refuses.
  bool storeFails = false;

  orviCatalogs::failPullFn failPull = [this](const std::string& id, const std::string& text) -> Status {
    if (storeFails) return fail(makeError("disk full"));
    pulls.emplace_back(id, text);
    return {};
  };
  orviCatalogs::setDestinationFn setDestination = [this](const std::string& id,
                                                         const std::string& path) -> Status {
    if (storeFails) return fail(errInvalid);
    destinations.emplace_back(id, path);
    return {};
  };

  void SetUp() override {
    // Lifetimes are measured through this function, so moving the member clock is enough to expire
    // a session or a request.
    cat.now = [this] { return clock; };
  }

  Result<std::vector<orviRequest>> send(const orviUpdate& u) { return cat.update(dev, u, failPull); }
  // An empty destination is the plain request, which is shared per file; a path asks for a
  // separate copy each time.
  Result<orviRequest> ask(int file, const std::string& destination = "") {
    return cat.request(dev, fileId(file), destination, setDestination);
  }
};

TEST(OrviUpdate, ShapeAndLimits) {
  const json good = {{"session", sessionA}, {"files", {fileJson(1)}}};
  // Sets one key on the accepted body, so a refused case differs from "good" in that key alone.
  auto with = [&](const char* key, json value) {
    json b = good;
    b[key] = std::move(value);
    return b;
  };
  auto withFile = [&](const char* key, json value) {
    json f = fileJson(1);
    // A null value removes the key instead of storing null.
    if (value.is_null()) {
      f.erase(key);
    } else {
      f[key] = std::move(value);
    }
    return json{{"session", sessionA}, {"files", {f}}};
  };
  json tooMany = json::array();
  // The ids are distinct, so the list of 3001 is refused for its length and not for a duplicate
  // id. Removing the last entry gives the longest list accepted, 3000.
  for (int i = 0; i < 3001; ++i) tooMany.push_back(fileJson(i));
  json justEnough = tooMany;
  justEnough.erase(justEnough.size() - 1);
  json folders24 = json::array(), folders25 = json::array();
  for (int i = 0; i < 24; ++i) folders24.push_back("f" + std::to_string(i));
  folders25 = folders24;
  folders25.push_back("last");

  struct Case {
    std::string what;
    json body;
    bool ok;
  } cases[] = {
      {"good", good, true},
      {"keys in any case", {{"SESSION", sessionA}, {"Files", {fileJson(1)}}, {"aCK", ""}}, true},
      {"keep-alive without files", {{"session", sessionA}}, true},
      {"files null", {{"session", sessionA}, {"files", nullptr}}, true},
      {"3000 files", with("files", justEnough), true},
      {"24 folder names", withFile("folder", folders24), true},
      {"failure of 240 bytes", with("failure", std::string(240, 'x')), true},
      {"not an object", json::array(), false},
      {"unknown key", with("extra", 1), false},
      {"session upper case", with("session", std::string(32, 'A')), false},
      {"session short", with("session", std::string(31, 'a')), false},
      {"no session", {{"files", json::array()}}, false},
      {"files not a list", with("files", json::object()), false},
      {"3001 files", with("files", tooMany), false},
      {"failure of 241 bytes", with("failure", std::string(241, 'x')), false},
      {"duplicate id", with("files", {fileJson(1), fileJson(1)}), false},
      {"empty album", withFile("album", ""), false},
      {"hidden name", withFile("name", ".nomedia"), false},
      {"name with colon", withFile("name", "a:b"), false},
      {"size -1", withFile("size", -1), false},
      {"size as float", withFile("size", 1.5), false},
      {"bad file id", withFile("id", "xyz"), false},
      {"25 folder names", withFile("folder", folders25), false},
      {"bad folder name", withFile("folder", {"DCIM", ".."}), false},
      {"unknown file key", withFile("path", "/sdcard/x"), false},
      {"file not an object", with("files", {"x"}), false},
  };
  for (const auto& c : cases) {
    auto u = parseOrviUpdate(c.body);
    EXPECT_EQ(u.has_value(), c.ok) << c.what;
    // The kind of error is looked at only when the parse really failed; a wrongly accepted body
    // has already been reported by the check above.
    if (!c.ok && !u) {
      EXPECT_TRUE(u.error().is(fixedError::invalid)) << c.what;
    }
  }
}

TEST(OrviUpdate, FileRecordForm) {
  orviFile plain{fileId(1), "Camera", "a<b>.jpg", 3, {}, false};
  orviFile folder{fileId(2), "Docs", "Trip", 0, {"DCIM", "2024"}, true};
  jsonWriter w;
  w.beginArray();
  plain.writeJson(w);
  folder.writeJson(w);
  orviRequest{fileId(3), fileId(1)}.writeJson(w);
  w.endArray();
  EXPECT_EQ(w.text(), "[{\"id\":\"" + fileId(1) +
                          "\",\"album\":\"Camera\",\"name\":\"a\\u003cb\\u003e.jpg\",\"size\":3},"
                          "{\"id\":\"" +
                          fileId(2) +
                          "\",\"album\":\"Docs\",\"name\":\"Trip\",\"size\":0,"
                          "\"folder\":[\"DCIM\",\"2024\"],\"directory\":true},"
                          "{\"id\":\"" +
                          fileId(3) + "\",\"file\":\"" + fileId(1) + "\"}]");
}

TEST_F(OrviSessions, SessionStartsOnlyWithACatalogAndLivesTwentySeconds) {
  EXPECT_TRUE(send(keepAlive(sessionA)).error().is(fixedError::notFound));
  EXPECT_TRUE(cat.files(dev).error().is(fixedError::notFound));

  // A session with an empty catalog is live: files answers with an empty list, not notFound.
  ASSERT_EQ(send(publish(sessionA, {})).value().size(), 0u);
  EXPECT_EQ(cat.files(dev).value().size(), 0u);
  // Publishing again under the same session id replaces the catalog, here the empty one by two
  // files.
  ASSERT_TRUE(send(publish(sessionA, {fileJson(1), fileJson(2)})));

  // A keep-alive renews the session and keeps the catalog.
  clock += std::chrono::seconds(15);
  ASSERT_TRUE(send(keepAlive(sessionA)));
  clock += std::chrono::seconds(20);  // exactly at the end of the visible time: still live
  // 35 s have passed since the catalog was published; it is still there because the keep-alive at
  // 15 s restarted the 20 s.
  EXPECT_EQ(cat.files(dev).value().size(), 2u);
  clock += std::chrono::milliseconds(1);
  EXPECT_TRUE(cat.files(dev).error().is(fixedError::notFound));
  EXPECT_EQ(cat.sessionCount(), 0u);
  // The phone must publish again.
  EXPECT_TRUE(send(keepAlive(sessionA)).error().is(fixedError::notFound));
  ASSERT_TRUE(send(publish(sessionA, {fileJson(3)})));
  EXPECT_EQ(cat.files(dev).value().at(0).id, fileId(3));

  // Dropping ends the session at once, although its 20 s have not run out.
  cat.drop(dev);
  EXPECT_TRUE(cat.files(dev).error().is(fixedError::notFound));
}

TEST_F(OrviSessions, NewSessionReplacesCatalogAndDropsRequests) {
  ASSERT_TRUE(send(publish(sessionA, {fileJson(1)})));
  const auto r = ask(1).value();
  // The answer to an update is how the phone learns what to send: it lists the pending requests,
  // here the one just made.
  EXPECT_EQ(send(keepAlive(sessionA)).value().at(0).id, r.id);

  // Another session id without a catalog is refused and leaves the live session alone.
  EXPECT_TRUE(send(keepAlive(sessionB)).error().is(fixedError::notFound));
  // Still one request, so the refused update neither replaced the session nor cleared its list.
  EXPECT_EQ(send(keepAlive(sessionA)).value().size(), 1u);

  // A different session id with a catalog takes over: the request made under sessionA is not in
  // the answer, and file 1 can no longer be asked for because the new catalog lacks it.
  ASSERT_EQ(send(publish(sessionB, {fileJson(2)})).value().size(), 0u);
  EXPECT_EQ(cat.files(dev).value().at(0).id, fileId(2));
  EXPECT_TRUE(ask(1).error().is(fixedError::notFound));
}

TEST_F(OrviSessions, RequestsSameFileCopiesAndLimits) {
  ASSERT_TRUE(send(publish(sessionA, {fileJson(1), fileJson(2, true)})));
  const auto first = ask(1).value();
  EXPECT_TRUE(idPattern(first.id));
  EXPECT_EQ(ask(1).value().id, first.id);  // idempotent per file

  const auto copy1 = ask(1, "/tmp/x.jpg").value();
  const auto copy2 = ask(1, "/tmp/x.jpg").value();
  // With a destination there is no sharing: the same file and the same path asked for twice give
  // two requests, each with its own id, and neither reuses the plain one.
  EXPECT_NE(copy1.id, first.id);
  EXPECT_NE(copy1.id, copy2.id);
  // The store is told once for each copy, under the new request's id. The plain requests above
  // made no call.
  EXPECT_EQ(destinations.size(), 2u);
  EXPECT_EQ(destinations[0], std::make_pair(copy1.id, std::string("/tmp/x.jpg")));

  EXPECT_TRUE(ask(2).error().is(fixedError::notFound));   // a folder
  EXPECT_TRUE(ask(99).error().is(fixedError::notFound));  // not in the catalog

  // A destination the store refuses makes no request.
  storeFails = true;
  EXPECT_TRUE(ask(1, "/missing/x.jpg").error().is(fixedError::invalid));
  storeFails = false;
  // The plain request and the two copies; the refused one has left nothing behind.
  EXPECT_EQ(send(keepAlive(sessionA)).value().size(), 3u);

  while (send(keepAlive(sessionA)).value().size() < orviMaxPending) ASSERT_TRUE(ask(1, "/tmp/y.jpg"));
  // The list is now at orviMaxPending, so a request that would add an entry is a conflict.
  EXPECT_TRUE(ask(1, "/tmp/y.jpg").error().is(fixedError::conflict));
  // A pending request for the same file is still answered at the limit.
  EXPECT_EQ(ask(1).value().id, first.id);

  const auto pending = send(keepAlive(sessionA)).value();
  std::set<std::string> ids;
  // Collecting the ids in a set shows that no request is listed twice: a repeated id would make
  // the set smaller than the list.
  for (const auto& r : pending) ids.insert(r.id);
  EXPECT_EQ(ids.size(), pending.size());
  EXPECT_EQ(pending.front().id, first.id);  // oldest first
}

TEST_F(OrviSessions, AcknowledgementsAndFailureTexts) {
  ASSERT_TRUE(send(publish(sessionA, {fileJson(1), fileJson(2)})));
  const auto a = ask(1).value();
  const auto b = ask(2).value();

  // An acknowledgement without a failure just removes the request.
  EXPECT_EQ(send(keepAlive(sessionA, a.id)).value().size(), 1u);
  EXPECT_TRUE(pulls.empty());
  // One that matches nothing is ignored.
  EXPECT_EQ(send(keepAlive(sessionA, fileId(77), "lost")).value().size(), 1u);
  EXPECT_TRUE(pulls.empty());

  // A failure the store cannot record changes nothing, not even the session's time.
  storeFails = true;
  clock += std::chrono::seconds(15);
  EXPECT_FALSE(send(keepAlive(sessionA, b.id, "no space")));
  clock += std::chrono::seconds(6);
  // 21 s after publishing the session is gone. Had the failed update renewed it at 15 s, just 6 s
  // would have passed and the catalog would still be visible.
  EXPECT_TRUE(cat.files(dev).error().is(fixedError::notFound));

  storeFails = false;
  // The session has run out, so a catalog is needed before file 2 can be asked for again.
  ASSERT_TRUE(send(publish(sessionA, {fileJson(2)})));
  const auto c = ask(2).value();
  EXPECT_TRUE(send(keepAlive(sessionA, c.id, "发送失败")).value().empty());
  ASSERT_EQ(pulls.size(), 1u);
  // The text reaches the store as the phone sent it, non-ASCII characters included.
  EXPECT_EQ(pulls[0], std::make_pair(c.id, std::string("发送失败")));
}

TEST_F(OrviSessions, FailureReportedAfterTheSessionWasDroppedLandsUntilTheRequestExpires) {
  // The phone is silent while it sends a large file, so its session is dropped; the failure it
  // reports afterwards still belongs to the request.
  ASSERT_TRUE(send(publish(sessionA, {fileJson(1), fileJson(2)})));
  const auto a = ask(1, "/tmp/a.jpg").value();
  const auto b = ask(2).value();
  // 300 s is well past the session's 20 s but inside the 600 s of a request, so the two lifetimes
  // come apart here.
  clock += std::chrono::seconds(300);
  EXPECT_TRUE(cat.files(dev).error().is(fixedError::notFound));
  // Two effects at once: the update is refused because no session is live, yet the failure is
  // recorded first. Returning early on notFound would lose it.
  EXPECT_TRUE(send(keepAlive(sessionA, a.id, "发送失败")).error().is(fixedError::notFound));
  // The same late report, now carried by an update that also publishes a catalog, must land as
  // well.
  auto withCatalog = publish(sessionA, {fileJson(2)});
  withCatalog.ack = b.id;
  withCatalog.failure = "文件已删除";
  EXPECT_TRUE(send(withCatalog).value().empty());  // a new session: nothing pending in it
  const std::vector<std::pair<std::string, std::string>> landed{{a.id, "发送失败"}, {b.id, "文件已删除"}};
  EXPECT_EQ(pulls, landed);
  // Each request is matched once, and only within its own 600 s.
  EXPECT_TRUE(send(keepAlive(sessionA, a.id, "again")));
  // Made in the session started above, and then left to outlive its own lifetime.
  const auto c = ask(2).value();
  clock += orviExpires + std::chrono::seconds(1);
  // Starts a live session again, so the keep-alive below is accepted and the missing entry in
  // pulls can be due only to the request's age.
  ASSERT_TRUE(send(publish(sessionA, {})));
  EXPECT_TRUE(send(keepAlive(sessionA, c.id, "too late")));
  EXPECT_EQ(pulls, landed);
}

TEST_F(OrviSessions, SessionsArePerDevice) {
  ASSERT_TRUE(send(publish(sessionA, {fileJson(1)})));
  const std::string other(32, 'e');
  EXPECT_TRUE(cat.files(other).error().is(fixedError::notFound));
  EXPECT_TRUE(cat.request(other, fileId(1), "", setDestination).error().is(fixedError::notFound));
  // The same session id is used under another device, and dev keeps its own catalog: sessions are
  // looked up by device first.
  ASSERT_TRUE(cat.update(other, publish(sessionA, {}), failPull));
  EXPECT_EQ(cat.files(dev).value().size(), 1u);
  cat.drop(other);
  // Dropping the other device leaves one session, that of dev.
  EXPECT_EQ(cat.sessionCount(), 1u);
}

}  // namespace
