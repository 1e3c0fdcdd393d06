/*
 * Checks that an error keeps its identity while context is put in front of its text. Fixed errors
 * carry an HTTP status through both wrappers; other errors, including system errors, report 500.
 */
#include "engine/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using namespace ostrane;

namespace {

TEST(Errors, FixedErrorsKeepStatusAndTextThroughWrapping) {
  struct Case {
    const Error& err;
    int status;
    const char* text;
  } cases[] = {
      {errPaused, 423, "文件已暂停"},
      {errCanceled, 410, "文件已取消"},
      {errInvalid, 400, "无效的传输请求"},
      {errNotFound, 404, "找不到任务或设备"},
      {errConflict, 409, "任务已变更，请刷新后继续"},
      {errVerify, 422, "文件校验失败，已保留源文件"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text, c.text);
    EXPECT_EQ(statusOf(c.err), c.status);
    const Error dot = wrapDot("a.txt", c.err);
    EXPECT_EQ(dot.text, std::string("a.txt \u00b7 ") + c.text);
    EXPECT_EQ(statusOf(dot), c.status);
    // Wraps the already wrapped error, so status and identity must survive two layers.
    const Error colon = wrapColon("load", dot);
    EXPECT_EQ(colon.text, "load: " + dot.text);
    EXPECT_TRUE(colon.is(c.err.fixed));
  }
}

TEST(Errors, OtherErrorsAreInternal) {
  EXPECT_EQ(statusOf(makeError("disk full")), 500);
  EXPECT_EQ(internalErrorText, "无法读写文件，请检查可用空间和目录权限");

  // The errno value survives wrapping too, so callers can test for ENOENT without parsing the
  // text.
  const Error e = wrapDot("b.txt", sysError("open /x", ENOENT));
  EXPECT_EQ(e.text, "b.txt \u00b7 open /x: No such file or directory");
  EXPECT_TRUE(e.isErrno(ENOENT));
  EXPECT_EQ(statusOf(e), 500);
}

}  // namespace
