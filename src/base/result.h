/*
 * Carries the outcome of an operation as either a value or a failure sentence, so callers test
 * ok() before reading. Functions return a plain value or fail(...), and the implicit constructors
 * turn either into a Result. The general form keeps one of the two in a variant; the void form
 * keeps a flag and a sentence.
 */
#pragma once
// A value or one user-facing sentence. Every fallible core operation returns one of these;
// the sentence is always a fixed text of ours, never an operating-system or library text.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace dp {

struct Failure {
    std::string sentence;
};

inline Failure fail(std::string sentence) {
    return Failure{std::move(sentence)};
}

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Reading the value of a failed result throws std::bad_variant_access, and so does error() on
    // a successful one.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).sentence; }
    Failure failure() const { return std::get<1>(v_); }

private:
    std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Failure failure) : failed_(true), sentence_(std::move(failure.sentence)) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // Unlike the general form, this does not throw on success: it returns the empty sentence.
    const std::string& error() const { return sentence_; }
    Failure failure() const { return Failure{sentence_}; }

private:
    bool failed_ = false;
    std::string sentence_;
};

using Status = Result<void>;

inline Status success() {
    return {};
}

}  // namespace dp
