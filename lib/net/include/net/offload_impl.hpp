// Implementation of net::offload; included from http.hpp.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <type_traits>

namespace net {

template <class F>
auto offload(F f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  auto ex = co_await boost::asio::this_coro::executor;
  std::exception_ptr failure;
  [[maybe_unused]] std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto resumeOn = boost::asio::get_associated_executor(handler, ex);
        runOnBlockingPool(
            [&] {
              try {
                if constexpr (std::is_void_v<R>) {
                  f();
                } else {
                  result.emplace(f());
                }
              } catch (...) {
                failure = std::current_exception();
              }
            },
            [h = std::make_shared<decltype(handler)>(std::move(handler)), resumeOn]() mutable {
              boost::asio::post(resumeOn, [h]() mutable { std::move(*h)(); });
            });
      },
      boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace net
