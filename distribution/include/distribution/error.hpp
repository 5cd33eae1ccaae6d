#pragma once
// Errors are values: a message, at most one cause, and the OS error number
// where the failure came from the system.

#include <cerrno>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace distribution {

struct [[nodiscard]] Error {
  std::string message;                 // "UNTRUSTED", "root rotation", "Permission denied (os error 13)"
  std::shared_ptr<const Error> cause;  // at most one
  int os_errno = 0;                    // system failures only
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message), nullptr, 0});
}

// wrap puts `context` over `cause`; the OS error number stays reachable from the top.
inline Error wrap(std::string context, Error cause) {
  int number = cause.os_errno;
  return Error{std::move(context), std::make_shared<const Error>(std::move(cause)), number};
}

inline std::string os_error_text(int number) {
  char buffer[256];
  // GNU strerror_r returns the text, not always in `buffer`.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(number) + ")";
}

inline Error os_error_value(int number) { return Error{os_error_text(number), nullptr, number}; }

// os_error must be called right after the failed call, before errno can change.
inline std::unexpected<Error> os_error(int number) { return std::unexpected(os_error_value(number)); }

// failure_text joins the chain of messages with ": ", outermost first.
inline std::string failure_text(const Error& e) {
  std::string text = e.message;
  for (const Error* c = e.cause.get(); c != nullptr; c = c->cause.get()) {
    text += ": ";
    text += c->message;
  }
  return text;
}

}  // namespace distribution

// Each use of TRY or TRY_AS names its temporary after __COUNTER__, so a TRY nested in another
// one's expression does not shadow the outer temporary.
#define QV_TRY_JOIN_(a, b) a##b
#define QV_TRY_NAME_(n) QV_TRY_JOIN_(try_r_, n)

// TRY yields the value, or returns the error from the enclosing function.
#define TRY(expr) QV_TRY_(QV_TRY_NAME_(__COUNTER__), expr)
#define QV_TRY_(r, expr)                            \
  __extension__({                                   \
    auto&& r = (expr);                              \
    if (!r) {                                       \
      return std::unexpected(std::move(r).error()); \
    }                                               \
    std::move(r).value();                           \
  })

// TRY_AS puts `code` in front of the error it returns.
#define TRY_AS(code, expr) QV_TRY_AS_(QV_TRY_NAME_(__COUNTER__), code, expr)
#define QV_TRY_AS_(r, code, expr)                                                 \
  __extension__({                                                                 \
    auto&& r = (expr);                                                            \
    if (!r) {                                                                     \
      return std::unexpected(::distribution::wrap((code), std::move(r).error())); \
    }                                                                             \
    std::move(r).value();                                                         \
  })
