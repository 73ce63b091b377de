/*
 * Provides a result type that holds either a value or an error in a variant: index 0 means
 * success, index 1 means failure, and has_value reads that index. An error travels wrapped in
 * unexpected, so the constructors, assignments and comparisons can tell it from a value even when
 * both have the same type. Callers test the state first and then use the unchecked accessors, or
 * call value(), which throws bad_expected_access on an error. The chaining calls such as and_then
 * and transform do the test themselves and pass the untouched side through. Success without a
 * value has its own specialization, built the same way around an empty placeholder.
 */
#pragma once
// clang 14 cannot compile libstdc++'s <expected> (it needs conditionally
// trivial special members), so fuzz builds made with it force-include this
// stand-in: `-include fuzz/support/std_expected_compat.h`. It covers what
// the code base uses and is skipped wherever the real one exists.
#if __cplusplus > 202002L
#include <version>
#endif

#if __cplusplus > 202002L && !defined(__cpp_lib_expected)
#include <exception>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    // The constraints keep this greedy template from taking over copies and moves of unexpected
    // itself, or calls meant for the in_place constructor below.
    template <class G = E>
        requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
                 is_constructible_v<E, G>)
    constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
    template <class... A>
    constexpr explicit unexpected(in_place_t, A&&... a) : e_(std::forward<A>(a)...) {}

    constexpr const E& error() const& noexcept { return e_; }
    constexpr E& error() & noexcept { return e_; }
    // Lets an expected built or assigned from a temporary unexpected move the error out instead of
    // copying it.
    constexpr E&& error() && noexcept { return std::move(e_); }
    constexpr const E&& error() const&& noexcept { return std::move(e_); }

    template <class G>
    friend constexpr bool operator==(const unexpected& a, const unexpected<G>& b) {
        return a.error() == b.error();
    }

private:
    E e_;
};
// The constructor's parameter is G, so E could not be deduced from it. Taking E by value also
// decays the argument: unexpected("bad") becomes unexpected<const char*>, which can then turn into
// an expected whose error is a std::string.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit default constructor stops a bare {} argument from being taken for this tag.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Owns its copy of the error, so a handler can still read it after the expected that threw is
// gone.
template <class E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : e_(std::move(e)) {}
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
    const E& error() const& noexcept { return e_; }

private:
    E e_;
};

namespace expected_compat_detail {
// Matches only the bare type, so callers with a forwarding reference strip const and reference
// first.
template <class T>
inline constexpr bool isUnexpected = false;
template <class E>
inline constexpr bool isUnexpected<unexpected<E>> = true;
}  // namespace expected_compat_detail

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, E>;

    // A default-made expected is a success holding a value-initialized T: expected<int, E>() holds
    // 0.
    constexpr expected()
        requires is_default_constructible_v<T>
        : v_(in_place_index<0>) {}
    // Implicit, so a function can return a plain value. The exclusions leave copies, tags and
    // unexpected to their own constructors, which matters when T could itself be built from one of
    // those.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 !is_same_v<remove_cvref_t<U>, unexpect_t> &&
                 !expected_compat_detail::isUnexpected<remove_cvref_t<U>> && is_constructible_v<T, U>)
    constexpr expected(U&& u) : v_(in_place_index<0>, std::forward<U>(u)) {}
    template <class G>
        requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
        requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(in_place_t, A&&... a) : v_(in_place_index<0>, std::forward<A>(a)...) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

    // Destroys whatever is held and builds a new T, even if a value was there already, so T's own
    // assignment is not used and references to the old value no longer hold.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> &&
                 !expected_compat_detail::isUnexpected<remove_cvref_t<U>> && is_constructible_v<T, U>)
    constexpr expected& operator=(U&& u) {
        v_.template emplace<0>(std::forward<U>(u));
        return *this;
    }
    template <class G>
    constexpr expected& operator=(const unexpected<G>& u) {
        v_.template emplace<1>(u.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& u) {
        v_.template emplace<1>(std::move(u).error());
        return *this;
    }

    template <class... A>
    constexpr T& emplace(A&&... a) {
        return v_.template emplace<0>(std::forward<A>(a)...);
    }

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // No check here: the caller must know there is a value, because get_if gives null in the error
    // state.
    constexpr T& operator*() & noexcept { return *get_if<0>(&v_); }
    constexpr const T& operator*() const& noexcept { return *get_if<0>(&v_); }
    constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&v_)); }
    constexpr T* operator->() noexcept { return get_if<0>(&v_); }
    constexpr const T* operator->() const noexcept { return get_if<0>(&v_); }

    constexpr T& value() & {
        check();
        return **this;
    }
    constexpr const T& value() const& {
        check();
        return **this;
    }
    // The value is moved out, but on failure check() is const and so copies the error into the
    // exception.
    constexpr T&& value() && {
        check();
        return std::move(**this);
    }

    // Valid only in the error state, the mirror of operator*.
    constexpr E& error() & noexcept { return *get_if<1>(&v_); }
    constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
    constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

    template <class U>
    constexpr T value_or(U&& u) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(u));
    }
    // Moves the held value out, so it also works for a T that cannot be copied. The fallback is
    // evaluated by the caller either way, but converted to T only on an error.
    template <class U>
    constexpr T value_or(U&& u) && {
        return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(u));
    }

    // f returns an expected itself, which is handed back unwrapped. On an error f is not called,
    // and the error is copied into f's result type, whose error type must accept an E.
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F, const T&>>;
        return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = remove_cvref_t<invoke_result_t<F, T&&>>;
        return has_value() ? std::invoke(std::forward<F>(f), std::move(**this)) : R(unexpect, std::move(error()));
    }
    // f returns a plain result, which gets wrapped: with 3 held and an f that doubles, the outcome
    // holds 6. An error skips f and is copied over.
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cv_t<invoke_result_t<F, const T&>>;
        if (!has_value()) return expected<U, E>(unexpect, error());
        // A void result cannot be passed to a constructor, so f is called on its own and a bare
        // success returned.
        if constexpr (is_void_v<U>) {
            std::invoke(std::forward<F>(f), **this);
            return expected<U, E>();
        } else {
            return expected<U, E>(in_place, std::invoke(std::forward<F>(f), **this));
        }
    }
    // Both arms need one common type, so f should return this same expected type, as a recovered
    // value or another error.
    template <class F>
    constexpr auto or_else(F&& f) const& {
        return has_value() ? expected(**this) : std::invoke(std::forward<F>(f), error());
    }
    // Only the error type changes: f turning error 2 into text gives expected<T, std::string>,
    // while a held value is copied across.
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = remove_cv_t<invoke_result_t<F, const E&>>;
        return has_value() ? expected<T, G>(in_place, **this)
                           : expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    }

    template <class U, class G>
    friend constexpr bool operator==(const expected& a, const expected<U, G>& b) {
        // Differing states end the comparison here, so the next line reads only the side that both
        // hold.
        if (a.has_value() != b.has_value()) return false;
        return a.has_value() ? *a == *b : a.error() == b.error();
    }
    // Without the constraint this overload would also compete for comparisons with unexpected. An
    // expected in the error state equals no plain value.
    template <class U>
        requires(!expected_compat_detail::isUnexpected<U>)
    friend constexpr bool operator==(const expected& a, const U& v) {
        return a.has_value() && *a == v;
    }
    template <class G>
    friend constexpr bool operator==(const expected& a, const unexpected<G>& e) {
        return !a.has_value() && a.error() == e.error();
    }

private:
    constexpr void check() const {
        if (!has_value()) throw bad_expected_access<E>(error());
    }

    // Always built and read by index, never by type, since T and E may be the same.
    variant<T, E> v_;
};

// A variant cannot hold void, so monostate takes index 0 and the indexes mean the same as in the
// general template.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, E>;

    constexpr expected() noexcept : v_(in_place_index<0>) {}
    template <class G>
        requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
        requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
    constexpr explicit expected(in_place_t) noexcept : v_(in_place_index<0>) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

    template <class G>
    constexpr expected& operator=(const unexpected<G>& u) {
        v_.template emplace<1>(u.error());
        return *this;
    }
    template <class G>
    constexpr expected& operator=(unexpected<G>&& u) {
        v_.template emplace<1>(std::move(u).error());
        return *this;
    }
    // Turns an error into success, destroying the error.
    constexpr void emplace() noexcept { v_.template emplace<0>(); }

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Does nothing in either state; value() is the one that throws on an error.
    constexpr void operator*() const noexcept {}
    constexpr void value() const {
        if (!has_value()) throw bad_expected_access<E>(error());
    }

    constexpr E& error() & noexcept { return *get_if<1>(&v_); }
    constexpr const E& error() const& noexcept { return *get_if<1>(&v_); }
    constexpr E&& error() && noexcept { return std::move(*get_if<1>(&v_)); }

    // As in the general template, except that f takes no argument.
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F>>;
        return has_value() ? std::invoke(std::forward<F>(f)) : R(unexpect, error());
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cv_t<invoke_result_t<F>>;
        if (!has_value()) return expected<U, E>(unexpect, error());
        if constexpr (is_void_v<U>) {
            std::invoke(std::forward<F>(f));
            return expected<U, E>();
        } else {
            return expected<U, E>(in_place, std::invoke(std::forward<F>(f)));
        }
    }
    template <class F>
    constexpr auto or_else(F&& f) const& {
        // There is no value to carry over, so success is simply made afresh.
        return has_value() ? expected() : std::invoke(std::forward<F>(f), error());
    }
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = remove_cv_t<invoke_result_t<F, const E&>>;
        return has_value() ? expected<void, G>() : expected<void, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    }

    template <class G>
    friend constexpr bool operator==(const expected& a, const expected<void, G>& b) {
        if (a.has_value() != b.has_value()) return false;
        // The states match by now: two successes are equal at once, and errors are compared only
        // when both failed.
        return a.has_value() || a.error() == b.error();
    }
    template <class G>
    friend constexpr bool operator==(const expected& a, const unexpected<G>& e) {
        return !a.has_value() && a.error() == e.error();
    }

private:
    variant<monostate, E> v_;
};

}  // namespace std
#endif
