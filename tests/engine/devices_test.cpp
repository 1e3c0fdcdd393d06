// The device registry: pairing keys, USB-only devices, authentication and rollback on failed writes.
#include "engine/http_conventions.hpp"
#include "engine/store.hpp"
#include "engine/store_files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ostrane {
namespace {

// Every test gets its own store under a freshly named temporary directory, so devices paired in
// one test can't show up in another. The root path stays reachable through dir, which lets tests
// open a second store on the same data or break the file beneath a running one.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("devices-" + randomHex(6));
    auto opened = store::open((dir / "root").string(), (dir / "inbox").string());
    ASSERT_TRUE(opened.has_value());
    st = std::move(*opened);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Reads the raw file, so checks see what was written to disk and not what the store reports from
  // memory. A file that can't be opened yields an empty string.
  std::string devicesFile() {
    std::ifstream f(dir / "root" / "devices.json");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::filesystem::path dir;
  std::unique_ptr<store> st;
};

TEST_F(Registry, PairingKeyKeepsIdAndReplacesToken) {
  std::string key(64, 'a');
  auto first = st->pair("Pixel", false, key);
  ASSERT_TRUE(first.has_value());
  // The device handed back has its hash blanked, although the file does hold the token's digest,
  // as the last check of this test shows.
  EXPECT_TRUE(first->dev.tokenHash.empty());
  auto second = st->pair("Pixel 2", true, key);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->dev.id, second->dev.id);
  EXPECT_NE(first->token, second->token);
  // The last argument is true here, so the USB-only rule can't be the cause of the refusal: the
  // old token fails because the second pairing replaced it.
  EXPECT_FALSE(st->authenticate(first->dev.id, first->token, "", true));
  EXPECT_TRUE(st->authenticate(second->dev.id, second->token, "", true));
  // The second pairing was over USB: the device is USB-only again.
  EXPECT_FALSE(st->authenticate(second->dev.id, second->token, "", false));
  auto list = st->listDevices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].identified);
  EXPECT_EQ(list[0].name, "Pixel 2");
  EXPECT_EQ(devicesFile().find(second->token), std::string::npos);
  // Without this check the one above would also pass on an empty or unreadable file.
  EXPECT_NE(devicesFile().find(digest(second->token)), std::string::npos);
}

TEST_F(Registry, MalformedInputsChangeNothing) {
  // One fault per key for the first two: 64 characters but upper case, then lower case but one
  // short.
  for (std::string key : {std::string(64, 'A'), std::string(63, 'a'), std::string("xyz")}) {
    auto r = st->pair("x", false, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(fixedError::invalid));
  }
  EXPECT_TRUE(st->listDevices().empty());
  auto p = st->pair("x", false, "");
  ASSERT_TRUE(p.has_value());
  std::string upper = p->token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  struct Case {
    std::string id, token;
  } cases[] = {{p->dev.id.substr(1), p->token},
               {p->dev.id, upper == p->token ? "" : upper},
               {p->dev.id + "0", p->token},
               {std::string(32, '0'), p->token},
               {p->dev.id, std::string(64, '0')}};
  // Each refused call names "wifi" as its transport, so the check after the loop can tell whether
  // a failed attempt still stamped the device.
  for (auto& c : cases) EXPECT_FALSE(st->authenticate(c.id, c.token, "wifi", true)) << c.id << " " << c.token;
  EXPECT_EQ(st->listDevices()[0].transport, "");
}

TEST_F(Registry, BindRecoveryRules) {
  auto a = st->pair("a", false, "");
  auto b = st->pair("b", false, "");
  std::string k1(64, '1'), k2(64, '2');
  EXPECT_TRUE(st->bindRecovery(a->dev.id, k1).has_value());
  // Binding the same key to the same device again succeeds, so a repeated request does no harm.
  EXPECT_TRUE(st->bindRecovery(a->dev.id, k1).has_value());
  EXPECT_TRUE(st->bindRecovery(a->dev.id, k2).error().is(fixedError::conflict));
  EXPECT_TRUE(st->bindRecovery(b->dev.id, k1).error().is(fixedError::conflict));
  // k2 is still unbound because the conflict above left it so; only the unknown id can be the
  // cause here.
  EXPECT_TRUE(st->bindRecovery(std::string(32, 'f'), k2).error().is(fixedError::notFound));
  EXPECT_TRUE(st->bindRecovery(b->dev.id, "short").error().is(fixedError::invalid));
}

TEST_F(Registry, EnableWiFiAndTransportStamp) {
  auto p = st->pair("usb", true, "");
  EXPECT_FALSE(st->authenticate(p->dev.id, p->token, "wifi", false));
  // A known id with the wrong token gets the same notFound as an id that doesn't exist.
  EXPECT_TRUE(st->enableWiFi(p->dev.id, std::string(64, '0')).error().is(fixedError::notFound));
  auto enabled = st->enableWiFi(p->dev.id, p->token);
  ASSERT_TRUE(enabled.has_value());
  EXPECT_FALSE(enabled->usbOnly);
  EXPECT_TRUE(st->authenticate(p->dev.id, p->token, "wifi", false));
  EXPECT_EQ(st->listDevices()[0].transport, "wifi");
  // An empty transport authenticates without erasing the earlier stamp.
  EXPECT_TRUE(st->authenticate(p->dev.id, p->token, "", false));
  EXPECT_EQ(st->listDevices()[0].transport, "wifi");
}

TEST_F(Registry, ReloadClearsTransportAndKeepsDevices) {
  auto p = st->pair("keep", false, std::string(64, 'c'));
  // Stamps a transport first, so that the empty one after reopening proves it was cleared and not
  // merely never set.
  st->authenticate(p->dev.id, p->token, "usb", false);
  auto again = store::open((dir / "root").string(), (dir / "inbox").string());
  ASSERT_TRUE(again.has_value());
  auto list = (*again)->listDevices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].transport, "");
  EXPECT_TRUE(list[0].identified);
  EXPECT_TRUE((*again)->authenticate(p->dev.id, p->token, "", false));
}

TEST_F(Registry, FailedWriteRollsBack) {
  auto p = st->pair("a", false, std::string(64, 'a'));
  ASSERT_TRUE(p.has_value());
  // A folder in the place of devices.json makes every rewrite fail, also for root.
  std::filesystem::remove(dir / "root" / "devices.json");
  std::filesystem::create_directories(dir / "root" / "devices.json" / "x");
  // The key matches the existing device, so success would rename it and replace its token. The
  // checks below find the old name and the old token still in force, which shows that memory was
  // restored too.
  auto again = st->pair("a2", false, std::string(64, 'a'));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(statusOf(again.error()), 500);
  EXPECT_FALSE(st->pair("b", false, "").has_value());
  EXPECT_FALSE(st->forget(p->dev.id).has_value());
  EXPECT_FALSE(st->bindRecovery(p->dev.id, std::string(64, 'b')).has_value());
  auto list = st->listDevices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_TRUE(st->authenticate(p->dev.id, p->token, "", false));
  // Failed rewrites must also leave no temporary files behind in the root.
  for (auto& e : std::filesystem::directory_iterator(dir / "root"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".writing-")) << e.path();
}

TEST(Transport, DetectionTable) {
  struct Case {
    std::string path, remote, header;
    bool usbListener;
    std::string want;
  } cases[] = {
      {"/v1/tasks", "127.0.0.1:5000", "", false, "usb"},
      {"/v1/tasks", "127.0.0.1:5000", "wifi", false, "wifi"},
      {"/v1/tasks", "[::1]:5000", "", false, "usb"},
      {"/v1/tasks", "192.168.1.20:5000", "", false, "wifi"},
      {"/v1/tasks", "192.168.1.20:5000", "usb", false, "wifi"},
      {"/v1/tasks", "192.168.1.20:5000", "wifi", true, "usb"},
      {"/v1/drive/next", "127.0.0.1:1", "WIFI", false, "usb"},
      {"/v1/drive/next", "garbage", "", false, "wifi"},
      {"/v1/link", "127.0.0.1:1", "", true, ""},
      {"/v1/tasks/", "127.0.0.1:1", "", false, ""},
  };
  for (auto& c : cases) {
    net::Request req;
    req.path = c.path;
    req.remoteAddress = c.remote;
    // An empty header in the table means the request carries none, not one with an empty value.
    if (!c.header.empty()) req.headers.set("X-Ostrane-Transport", c.header);
    if (c.usbListener) req.marks[std::string(usbTransportKey)] = "1";
    EXPECT_EQ(requestTransport(req), c.want) << c.path << " " << c.remote << " " << c.header;
  }
}

}  // namespace
}  // namespace ostrane
