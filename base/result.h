// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace tonavirk {

// Why an operation failed, in words for the user (the page, the terminal): made by fail().
struct Failure {
    std::string reason;
};

inline Failure fail(std::string reason) {
    return Failure{std::move(reason)};
}

// What an operation that can fail with a reason gives back: its value, or the reason. The
// part of C++23's std::expected<T, std::string> the code needs, under the same names
// (has_value, value, error, *, ->), so that moving to it later changes names only.
//
//   Result<OscTarget> parseOscTarget(std::string_view text);
//   auto target = parseOscTarget(text);
//   if (!target) return fail("--osc: " + target.error());
//   use(*target);
//
// Asking a failure for its value (or a value for its error) is a programming error: it
// throws std::logic_error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Failure failure)                                                // NOLINT(google-explicit-constructor)
        : state_(std::in_place_index<1>, std::move(failure.reason)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & {
        checked();
        return std::get<0>(state_);
    }
    const T& value() const& {
        checked();
        return std::get<0>(state_);
    }
    T&& value() && {
        checked();
        return std::get<0>(std::move(state_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const {
        if (has_value()) throw std::logic_error("Result: asked for the error of a value");
        return std::get<1>(state_);
    }
    // The reason, or `fallback` for a value (a test's `EXPECT_EQ(r.error_or(""), "")`).
    std::string error_or(const std::string& fallback) const { return has_value() ? fallback : std::get<1>(state_); }

private:
    void checked() const {
        if (!has_value()) throw std::logic_error("Result: asked for the value of a failure: " + std::get<1>(state_));
    }

    std::variant<T, std::string> state_;
};

// An operation that gives nothing back but may fail: Result<void>{} when it went well.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure)
        : error_(std::move(failure.reason)), failed_(true) {}  // NOLINT(google-explicit-constructor)

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const std::string& error() const {
        if (!failed_) throw std::logic_error("Result: asked for the error of a success");
        return error_;
    }
    std::string error_or(const std::string& fallback) const { return failed_ ? error_ : fallback; }

private:
    std::string error_;
    bool failed_ = false;
};

}  // namespace tonavirk
