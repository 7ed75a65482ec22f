// A small expected-like result type: errors travel as values across module
// boundaries. The member names follow std::expected so that a later switch to
// it is a rename.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarnwick {

/// Wraps an error value so that Result<T, E> can be built from it even when
/// T and E are the same type.
template <typename E>
struct Unexpected {
    E value;
};

template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

/// Holds either a value of T or an error of E.
template <typename T, typename E>
class Result {
public:
    Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}
    template <typename G>
    Result(Unexpected<G> e) : data_(std::in_place_index<1>, std::move(e.value)) {}

    bool has_value() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return std::get<0>(data_);
    }
    const T& value() const& {
        assert(has_value());
        return std::get<0>(data_);
    }
    T&& value() && {
        assert(has_value());
        return std::get<0>(std::move(data_));
    }

    E& error() & {
        assert(!has_value());
        return std::get<1>(data_);
    }
    const E& error() const& {
        assert(!has_value());
        return std::get<1>(data_);
    }
    E&& error() && {
        assert(!has_value());
        return std::get<1>(std::move(data_));
    }

    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> data_;
};

/// Result of an operation that yields nothing on success.
template <typename E>
class Result<void, E> {
public:
    Result() = default;
    template <typename G>
    Result(Unexpected<G> e) : error_(std::move(e.value)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return has_value(); }

    E& error() & {
        assert(failed_);
        return error_;
    }
    const E& error() const& {
        assert(failed_);
        return error_;
    }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace tarnwick
