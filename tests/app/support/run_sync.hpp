#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>

// Runs a task to its end in a test, serving events meanwhile, and hands back its result or throws
// its failure. Unlike QCoro::waitFor it also returns for a task that finished before it was awaited.
namespace detail {
template <typename T>
QCoro::Task<> driveToEnd(QCoro::Task<T> task, std::optional<T>* result, std::exception_ptr* failure,
                         bool* done) {
  try {
    *result = co_await std::move(task);
  } catch (...) {
    *failure = std::current_exception();
  }
  *done = true;
}
inline QCoro::Task<> driveToEnd(QCoro::Task<> task, std::exception_ptr* failure, bool* done) {
  try {
    co_await std::move(task);
  } catch (...) {
    *failure = std::current_exception();
  }
  *done = true;
}
}  // namespace detail

template <typename T>
T runSync(QCoro::Task<T> task) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  auto driver = detail::driveToEnd(std::move(task), &result, &failure, &done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void runSync(QCoro::Task<> task) {
  std::exception_ptr failure;
  bool done = false;
  auto driver = detail::driveToEnd(std::move(task), &failure, &done);
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  if (failure) std::rethrow_exception(failure);
}
