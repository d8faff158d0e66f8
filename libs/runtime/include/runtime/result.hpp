#pragma once
// Result<T, E>: the value of an operation that can fail. Errors are values;
// nothing in the libraries throws across its boundary.
//
//   Result<int, ParseError> parse(std::string_view);
//   auto r = parse("42");
//   if (!r) return Err(r.error());
//   use(*r);
//
// Construction: from a T (or anything convertible) for success, from
// `Err(e)` for failure. `Result<void, E>` succeeds with `Ok()` or `{}`.

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace runtime {

template <class E>
struct Err {
    E error;
};
template <class E>
Err(E) -> Err<E>;

struct OkVoid {};
inline constexpr OkVoid Ok() {
    return {};
}

namespace detail {
[[noreturn]] inline void bad_result_access() {
    std::abort();
}
}  // namespace detail

template <class T, class E>
class [[nodiscard]] Result {
  public:
    using value_type = T;
    using error_type = E;

    template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::remove_cvref_t<U>, Result>,
                                            int> = 0>
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

    bool is_ok() const noexcept { return v_.index() == 0; }
    bool is_err() const noexcept { return v_.index() == 1; }
    explicit operator bool() const noexcept { return is_ok(); }

    T& value() & { return check_ok(), std::get<0>(v_); }
    const T& value() const& { return check_ok(), std::get<0>(v_); }
    T&& value() && { return check_ok(), std::get<0>(std::move(v_)); }

    E& error() & { return check_err(), std::get<1>(v_); }
    const E& error() const& { return check_err(), std::get<1>(v_); }
    E&& error() && { return check_err(), std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return is_ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

    // Applies `f` to the error, keeping a success as it is.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (is_ok()) return std::get<0>(std::move(v_));
        return Err{std::forward<F>(f)(std::get<1>(std::move(v_)))};
    }

    bool operator==(const Result& other) const = default;

  private:
    void check_ok() const {
        if (!is_ok()) detail::bad_result_access();
    }
    void check_err() const {
        if (!is_err()) detail::bad_result_access();
    }

    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    Result(OkVoid) {}
    template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
    Result(Err<G> err) : error_(std::in_place, std::move(err.error)) {}

    bool is_ok() const noexcept { return !error_.has_value(); }
    bool is_err() const noexcept { return error_.has_value(); }
    explicit operator bool() const noexcept { return is_ok(); }

    void value() const {
        if (is_err()) detail::bad_result_access();
    }
    E& error() & { return check_err(), *error_; }
    const E& error() const& { return check_err(), *error_; }
    E&& error() && { return check_err(), std::move(*error_); }

    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (is_ok()) return {};
        return Err{std::forward<F>(f)(std::move(*error_))};
    }

    bool operator==(const Result& other) const = default;

  private:
    void check_err() const {
        if (!is_err()) detail::bad_result_access();
    }

    std::optional<E> error_;
};

}  // namespace runtime

// Early return of a failed Result from a function returning a Result with a
// compatible error type.
#define VELLICAST_CONCAT_INNER(a, b) a##b
#define VELLICAST_CONCAT(a, b) VELLICAST_CONCAT_INNER(a, b)

#define VC_TRY(expr)                                                                           \
    do {                                                                                       \
        auto&& vc_try_result_ = (expr);                                                        \
        if (vc_try_result_.is_err()) return ::runtime::Err{std::move(vc_try_result_).error()}; \
    } while (0)

// VC_TRY_ASSIGN(auto x, parse(bytes)); declares/assigns x from a success.
#define VC_TRY_ASSIGN(lhs, expr) \
    VC_TRY_ASSIGN_IMPL(VELLICAST_CONCAT(vc_try_tmp_, __LINE__), lhs, expr)
#define VC_TRY_ASSIGN_IMPL(tmp, lhs, expr)                           \
    auto tmp = (expr);                                               \
    if (tmp.is_err()) return ::runtime::Err{std::move(tmp).error()}; \
    lhs = std::move(tmp).value()
