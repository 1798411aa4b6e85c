// Error values with wrapped causes, kinds and joins.
//
// Code of ours returns errors as values; it does not throw them. An Error carries
// its full text (what the user or the log sees), an optional kind (a sentinel such
// as ErrInvalidScoringData that Is() finds anywhere in the chain) and the errors it
// wraps or joins. Errors are immutable and cheap to copy (shared state).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace velmora::base {

// A sentinel identity. Declare one per kind, e.g.
//   inline const ErrorKind ErrMatchDataNotFound{"match data not found"};
// Kinds compare by address.
struct ErrorKind {
  const char* text;
};

class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // An error of a kind; its text is the kind's text.
  explicit Error(const ErrorKind& kind);
  // An error of a kind with its own text.
  Error(const ErrorKind& kind, std::string text);

  // The full text, causes included ("initialize x: disk full").
  const std::string& Text() const;
  // True when this error or any wrapped or joined error is of the kind.
  bool Is(const ErrorKind& kind) const;
  // The kind of this error itself (not of its causes), or nullptr.
  const ErrorKind* Kind() const;
  // Wrapped (one) or joined (several) causes.
  const std::vector<Error>& Causes() const;
  // Searches the chain for a predicate on the kind-less shape; returns the first match.
  template <typename Pred>
  const Error* Find(Pred pred) const;

  // "prefix: cause" with the cause reachable for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  // Like Wrap, with the whole text given; the cause stays reachable.
  static Error WrapText(std::string text, const Error& cause);
  // Joined errors: one text per line (empty when none given).
  static Error Join(const std::vector<Error>& errors);
  // Attach a kind to an error while keeping its text and causes.
  Error WithKind(const ErrorKind& kind) const;

 private:
  struct State;
  explicit Error(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

struct Error::State {
  std::string text;
  const ErrorKind* kind = nullptr;
  std::vector<Error> causes;
};

template <typename Pred>
const Error* Error::Find(Pred pred) const {
  if (pred(*this)) return this;
  for (const auto& c : s_->causes)
    if (const Error* e = c.Find(pred)) return e;
  return nullptr;
}

// A value or the error why there is none. Marked [[nodiscard]]: a caller that
// drops a Result or Status drops an error unseen, so the compiler reports it; a
// caller that means to ignore one says so with (void).
template <typename T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  // From the results of expected's own operations (and_then, transform, ...).
  Result(Base b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> Fail(const ErrorKind& k) { return std::unexpected(Error(k)); }

// Errorf("open %s", name) — a formatted plain error.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}
// Wrapf(cause, "initialize {}", name) — "initialize x: <cause>".
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)...), cause);
}


// Sentinels shared across packages.
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace velmora::base

template <>
struct fmt::formatter<velmora::base::Error> {
  constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
  auto format(const velmora::base::Error& e, format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.Text());
  }
};
