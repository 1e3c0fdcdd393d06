#pragma once
// Runs a coroutine to its end in a nested event loop and returns its result or rethrows its
// exception. (QCoro::waitFor never returns when the awaited task throws.)
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <exception>
#include <optional>
#include <stdexcept>

template <typename T>
T awaitTask(QCoro::Task<T> task, int timeoutMs = 120000) {
  QEventLoop loop;
  bool done = false;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  auto body = [&]() -> QCoro::Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await task;
        value = 0;
      } else {
        value = co_await task;
      }
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
    loop.quit();
  };
  auto running = body();
  if (!done) {
    QTimer::singleShot(timeoutMs, &loop, [&] { loop.quit(); });
    loop.exec();
  }
  if (!done) throw std::runtime_error("the task did not finish in time");
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}
