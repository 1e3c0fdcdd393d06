// Implementation of net::offload; included from http.hpp.
//
// g++ 12 destroys a temporary closure twice when it has non-trivial captures and appears inside a
// co_await expression (the caller's frame frees it again). offload therefore refuses such
// temporaries at compile time: capture by reference, or name the lambda before awaiting.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace net {

template <class Fn>
auto offload(Fn&& callable) -> awaitable<std::invoke_result_t<std::decay_t<Fn>&>> {
  using F = std::decay_t<Fn>;
  using R = std::invoke_result_t<F&>;
  static_assert(std::is_lvalue_reference_v<Fn> || std::is_trivially_destructible_v<F>,
                "name a lambda with by-value captures before co_await net::offload(...)");
  F f(std::forward<Fn>(callable));
  if constexpr (std::is_void_v<R>) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        [](auto handler, F fn) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto work = std::make_shared<F>(std::move(fn));
          auto failure = std::make_shared<std::exception_ptr>();
          runOnBlockingPool(
              [work, failure] {
                try {
                  (*work)();
                } catch (...) {
                  *failure = std::current_exception();
                }
              },
              [h, failure] {
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h, failure]() mutable { std::move (*h)(*failure); });
              });
        },
        boost::asio::use_awaitable, std::move(f));
  } else {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
        [](auto handler, F fn) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto work = std::make_shared<F>(std::move(fn));
          auto failure = std::make_shared<std::exception_ptr>();
          auto result = std::make_shared<std::optional<R>>();
          runOnBlockingPool(
              [work, failure, result] {
                try {
                  result->emplace((*work)());
                } catch (...) {
                  *failure = std::current_exception();
                }
              },
              [h, failure, result] {
                auto ex = boost::asio::get_associated_executor(*h);
                boost::asio::post(ex, [h, failure, result]() mutable {
                  if (*result) {
                    std::move (*h)(std::exception_ptr{}, std::move(**result));
                  } else if constexpr (std::is_default_constructible_v<R>) {
                    std::move (*h)(*failure, R{});
                  } else {
                    std::terminate();  // an exception from work whose result cannot be empty
                  }
                });
              });
        },
        boost::asio::use_awaitable, std::move(f));
  }
}

}  // namespace net
