// The mount server's own texts: the URL form of a device name and the Basic credentials.
#include "engine/drive_mount.hpp"
#include "engine/json.hpp"

#include <gtest/gtest.h>

using namespace ostrane;

TEST(DriveMount, UrlPathOfADeviceName) {
  struct {
    std::string name, path;
  } cases[] = {
      {"Pixel 8", "Pixel%208"},
      {"a-b_c.d~e$&+,:;=@", "a-b_c.d~e$&+,:;=@"},
      {"手机", "%E6%89%8B%E6%9C%BA"},
      {"x?#%y", "x%3F%23%25y"},
  };
  for (auto& c : cases) EXPECT_EQ(mountPathName(c.name), c.path);
}

TEST(DriveMount, BasicCredentials) {
  auto basic = [](std::string text) { return "Basic " + base64Encode(text); };
  auto c = basicCredentials(basic("ostrane:pa:ss"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, "ostrane");
  EXPECT_EQ(c->second, "pa:ss");  // only the first colon separates
  EXPECT_TRUE(basicCredentials("basic " + base64Encode("ostrane:x")));
  EXPECT_FALSE(basicCredentials(basic("no colon")));
  EXPECT_FALSE(basicCredentials("Bearer abc"));
  EXPECT_FALSE(basicCredentials("Basic !!!"));
  EXPECT_FALSE(basicCredentials(""));
}
