// The fuzzers are built with clang 14, whose concepts level hides libstdc++'s std::expected. This
// small stand-in, forced into every source of that build only, covers what the agent uses of it.
#pragma once

#include <expected>

#if !defined(__cpp_lib_expected)
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {
template <class E>
class unexpected {
 public:
  template <class G = E>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E e) : e_(std::move(e)) {}
  const char* what() const noexcept override { return "bad expected access"; }
  const E& error() const& noexcept { return e_; }

 private:
  E e_;
};

template <class T>
inline constexpr bool vtIsUnexpected = false;
template <class E>
inline constexpr bool vtIsUnexpected<unexpected<E>> = true;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             !is_same_v<remove_cvref_t<U>, unexpect_t> && !vtIsUnexpected<remove_cvref_t<U>> && is_constructible_v<T, U>)
  expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}
  template <class... A>
  explicit expected(in_place_t, A&&... a) : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }
  T& operator*() & { return *get_if<0>(&v_); }
  const T& operator*() const& { return *get_if<0>(&v_); }
  T&& operator*() && { return std::move(*get_if<0>(&v_)); }
  T* operator->() { return get_if<0>(&v_); }
  const T* operator->() const { return get_if<0>(&v_); }
  T& value() & {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  const T& value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
    return **this;
  }
  T&& value() && {
    if (!has_value()) throw bad_expected_access<E>(error());
    return std::move(**this);
  }
  E& error() & { return *get_if<1>(&v_); }
  const E& error() const& { return *get_if<1>(&v_); }
  E&& error() && { return std::move(*get_if<1>(&v_)); }
  template <class U>
  T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }

 private:
  variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  expected() = default;
  explicit expected(in_place_t) {}
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u.error())) {}
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : e_(in_place, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return !e_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void operator*() const noexcept {}
  void value() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  optional<E> e_;
};
}  // namespace std
#endif
