/*
 * Builds error values and carries the fixed kind and errno through wrapping, so that statusOf can
 * choose an HTTP status without looking at the text.
 */
#include "engine/errors.hpp"

#include <cstring>
#include <string>

namespace ostrane {

const Error errPaused{"文件已暂停", fixedError::paused, 0};
const Error errCanceled{"文件已取消", fixedError::canceled, 0};
const Error errInvalid{"无效的传输请求", fixedError::invalid, 0};
const Error errNotFound{"找不到任务或设备", fixedError::notFound, 0};
const Error errConflict{"任务已变更，请刷新后继续", fixedError::conflict, 0};
const Error errVerify{"文件校验失败，已保留源文件", fixedError::verify, 0};

const std::string_view internalErrorText = "无法读写文件，请检查可用空间和目录权限";

Error makeError(std::string text) { return Error{std::move(text), fixedError::none, 0}; }

Error sysError(std::string_view what, int err) {
  // strerror_r in its GNU form may return a static text instead of filling the buffer.
  char buf[256];
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(what);
  text += ": ";
  text += msg;
  // The number is kept beside the text so that callers can test it with isErrno. The fixed kind
  // stays none, which makes the status 500.
  return Error{std::move(text), fixedError::none, err};
}

Error wrapDot(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += " \u00b7 ";
  text += inner.text;
  // Only the text grows: errConflict wrapped with a file name still has the kind conflict, so
  // statusOf still gives 409.
  return Error{std::move(text), inner.fixed, inner.sysErrno};
}

Error wrapColon(std::string_view prefix, const Error& inner) {
  std::string text(prefix);
  text += ": ";
  text += inner.text;
  return Error{std::move(text), inner.fixed, inner.sysErrno};
}

int statusOf(const Error& e) {
  switch (e.fixed) {
    case fixedError::paused: return 423;
    case fixedError::canceled: return 410;
    case fixedError::invalid: return 400;
    case fixedError::notFound: return 404;
    case fixedError::conflict: return 409;
    case fixedError::verify: return 422;
    case fixedError::none: break;
  }
  return 500;
}

}  // namespace ostrane
