#pragma once
// An optional value held out of line: the interface of std::optional that records use (presence,
// `*`, `->`, assignment of a value or of nullopt, reset, emplace, value_or, comparison by value),
// with the size of one pointer. For large members that are rarely set, so that a record that
// lacks them stays small and a list of such records is cheap to build, move and sort.
//
// Copies are deep: a copy holds its own value, and assigning a value to a box that holds one
// assigns in place (reusing what the value already holds, as std::optional does).
#include <compare>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelvane::base {

template <class T>
class Boxed;

namespace detail {
template <class T>
inline constexpr bool kIsBoxed = false;
template <class T>
inline constexpr bool kIsBoxed<Boxed<T>> = true;
template <class T>
inline constexpr bool kIsStdOptional = false;
template <class T>
inline constexpr bool kIsStdOptional<std::optional<T>> = true;
}  // namespace detail

template <class T>
class Boxed {
  // A value of type U that is assigned or compared as a T (not a box, optional or nullopt).
  template <class U>
  static constexpr bool kPlain = !detail::kIsBoxed<std::remove_cvref_t<U>> &&
                                 !detail::kIsStdOptional<std::remove_cvref_t<U>> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, std::nullopt_t> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>;

 public:
  using value_type = T;

  Boxed() noexcept = default;
  Boxed(std::nullopt_t) noexcept {}
  template <class U = T>
    requires(kPlain<U> && std::is_constructible_v<T, U &&>)
  Boxed(U&& value) : held_(std::make_unique<T>(std::forward<U>(value))) {}
  template <class... Args>
  explicit Boxed(std::in_place_t, Args&&... args) : held_(std::make_unique<T>(std::forward<Args>(args)...)) {}
  Boxed(const std::optional<T>& value) : held_(value ? std::make_unique<T>(*value) : nullptr) {}
  Boxed(std::optional<T>&& value) : held_(value ? std::make_unique<T>(std::move(*value)) : nullptr) {}
  Boxed(const Boxed& other) : held_(other.held_ ? std::make_unique<T>(*other.held_) : nullptr) {}
  Boxed(Boxed&& other) noexcept = default;
  ~Boxed() = default;

  Boxed& operator=(const Boxed& other) {
    if (this != &other) assign_from(other.held_.get());
    return *this;
  }
  Boxed& operator=(Boxed&& other) noexcept = default;
  Boxed& operator=(std::nullopt_t) noexcept {
    held_.reset();
    return *this;
  }
  Boxed& operator=(const std::optional<T>& value) {
    assign_from(value ? &*value : nullptr);
    return *this;
  }
  Boxed& operator=(std::optional<T>&& value) {
    if (!value) {
      held_.reset();
    } else if (held_) {
      *held_ = std::move(*value);
    } else {
      held_ = std::make_unique<T>(std::move(*value));
    }
    return *this;
  }
  template <class U = T>
    requires(kPlain<U> && std::is_constructible_v<T, U &&> && std::is_assignable_v<T&, U &&>)
  Boxed& operator=(U&& value) {
    if (held_) {
      *held_ = std::forward<U>(value);
    } else {
      held_ = std::make_unique<T>(std::forward<U>(value));
    }
    return *this;
  }

  template <class... Args>
  T& emplace(Args&&... args) {
    held_.reset();
    held_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *held_;
  }
  void reset() noexcept { held_.reset(); }
  void swap(Boxed& other) noexcept { held_.swap(other.held_); }

  bool has_value() const noexcept { return held_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & noexcept { return *held_; }
  const T& operator*() const& noexcept { return *held_; }
  T&& operator*() && noexcept { return std::move(*held_); }
  T* operator->() noexcept { return held_.get(); }
  const T* operator->() const noexcept { return held_.get(); }

  T& value() & {
    if (!held_) throw std::bad_optional_access();
    return *held_;
  }
  const T& value() const& {
    if (!held_) throw std::bad_optional_access();
    return *held_;
  }
  template <class U>
  T value_or(U&& fallback) const& {
    return held_ ? *held_ : static_cast<T>(std::forward<U>(fallback));
  }

  // The value as a std::optional, for code that keeps or passes one.
  std::optional<T> optional() const { return held_ ? std::optional<T>(*held_) : std::nullopt; }
  operator std::optional<T>() const { return optional(); }

  friend bool operator==(const Boxed& left, const Boxed& right) {
    if (!left.held_ || !right.held_) return !left.held_ && !right.held_;
    return *left.held_ == *right.held_;
  }
  friend bool operator==(const Boxed& left, std::nullopt_t) noexcept { return !left.held_; }
  friend bool operator==(const Boxed& left, const std::optional<T>& right) {
    if (!left.held_ || !right) return !left.held_ && !right;
    return *left.held_ == *right;
  }
  template <class U>
    requires(kPlain<U>)
  friend bool operator==(const Boxed& left, const U& right) {
    return left.held_ && *left.held_ == right;
  }

 private:
  void assign_from(const T* value) {
    if (!value) {
      held_.reset();
    } else if (held_) {
      *held_ = *value;
    } else {
      held_ = std::make_unique<T>(*value);
    }
  }

  std::unique_ptr<T> held_;
};

}  // namespace kelvane::base
