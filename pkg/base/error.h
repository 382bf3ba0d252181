// vorna::Error: the one error type of the project.
//
// An error carries a user-readable (mostly Chinese) text. Wrapping keeps the lower error as the
// cause, and its text is embedded in the outer text the way the caller formats it, so the whole
// chain prints as one line. Typed details (for example a handshake classification) can be attached
// to any error of the chain and found again with Find<T>().
//
// Functions return Result<T> (std::expected<T, Error>) or Status (Result<void>). Exceptions never
// cross module boundaries.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorna {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  // Attaches a typed detail; the detail is found by Find<T>() on this error or any wrapper of it.
  template <class T>
  Error&& With(T detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  template <class T>
  Error& With(T detail) & {
    detail_ = std::move(detail);
    return *this;
  }

  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = std::any_cast<T>(&e->detail_)) return d;
    }
    return nullptr;
  }

  // Builds an error whose text is `text` (which should already contain the cause's text) and whose
  // cause is `cause`.
  static Error Wrapped(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::any detail_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

// Errorf("读取 {} 失败", path): a new error with a formatted text.
template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error(fmt::format(f, std::forward<A>(args)...));
}

// Wrapf(cause, "解析配置失败: {}", cause): formats the text (Error formats as its text, so the cause
// is embedded where the format puts it) and keeps `cause` in the chain.
template <class... A>
Error Wrapf(Error cause, fmt::format_string<A...> f, A&&... args) {
  std::string text = fmt::format(f, std::forward<A>(args)...);
  return Error::Wrapped(std::move(text), std::move(cause));
}

// Shorthand for returning an error from a function that returns Result/Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... A>
std::unexpected<Error> Failf(fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Error>(Errorf(f, std::forward<A>(args)...));
}

}  // namespace vorna

template <>
struct fmt::formatter<vorna::Error> : fmt::formatter<std::string_view> {
  auto format(const vorna::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
