// Errors as values. Six fixed errors map to HTTP statuses; any error can wrap one of them and
// keep its identity while adding words ("%s · %w").
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrane {

enum class fixedError { none, paused, canceled, invalid, notFound, conflict, verify };

struct Error {
  std::string text;                     // the whole text as shown to a client or the log
  fixedError fixed = fixedError::none;  // the fixed error this is or wraps
  int sysErrno = 0;                     // errno when it came from a system call (0 otherwise)

  bool is(fixedError f) const { return fixed == f; }
  bool isErrno(int e) const { return sysErrno == e; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

extern const Error errPaused;    // 423 "文件已暂停"
extern const Error errCanceled;  // 410 "文件已取消"
extern const Error errInvalid;   // 400 "无效的传输请求"
extern const Error errNotFound;  // 404 "找不到任务或设备"
extern const Error errConflict;  // 409 "任务已变更，请刷新后继续"
extern const Error errVerify;    // 422 "文件校验失败，已保留源文件"

// A plain error with a text.
Error makeError(std::string text);
// An error from errno, with what was being done: "open /x: No such file or directory".
Error sysError(std::string_view what, int err);
// "%s · %w": prefix, " · ", the wrapped error's text; keeps its identity and errno.
Error wrapDot(std::string_view prefix, const Error& inner);
// "<prefix>: <inner>" keeping identity and errno.
Error wrapColon(std::string_view prefix, const Error& inner);

// HTTP status of an error: the fixed error's status, else 500.
int statusOf(const Error& e);
// Text sent for an error: its whole text for fixed errors, the 500 text otherwise.
extern const std::string_view internalErrorText;  // "无法读写文件，请检查可用空间和目录权限"

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ostrane
