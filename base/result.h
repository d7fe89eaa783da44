// Errors as values: a text that names what failed, with the cause appended after a colon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace trevanik {

class Error {
  public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}

    // "what: cause", like wrapping with %w.
    static Error wrap(const std::string& what, const Error& cause) {
        Error e(what + ": " + cause.text());
        e.cause_ = std::make_shared<Error>(cause);
        e.status_ = cause.status_;
        return e;
    }

    // Several failures told at once (one per attempt, say): their texts in order with the
    // separator between them. No failures give an error with an empty text.
    static Error join(const std::vector<Error>& errors, std::string_view separator) {
        std::string text;
        for (const auto& e : errors) {
            if (&e != &errors.front()) text += separator;
            text += e.text();
        }
        return Error(std::move(text));
    }

    // An error that callers recognise by identity through any wrapping (is()), never by its
    // text. Each call makes a distinct one: keep it in one place and hand out copies.
    static Error sentinel(std::string text) {
        Error e(std::move(text));
        e.identity_ = std::make_shared<const Identity>();
        return e;
    }
    // Whether this error, or a cause it wraps, is the given sentinel.
    bool is(const Error& sentinel) const {
        if (!sentinel.identity_) return false;
        for (const Error* e = this; e != nullptr; e = e->cause()) {
            if (e->identity_ == sentinel.identity_) return true;
        }
        return false;
    }

    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }

    // A numeric status carried through wrapping (e.g. a peer's status code); 0 when none.
    int status() const { return status_; }
    Error& withStatus(int status) {
        status_ = status;
        return *this;
    }

  private:
    struct Identity {};

    std::string text_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const Identity> identity_;  // set on sentinels only
    int status_ = 0;
};

// Value or error. Small stand-in for std::expected, which g++ 12 lacks in C++20 mode.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// Success or error, for operations without a value.
class [[nodiscard]] Status {
  public:
    Status() = default;
    Status(Error error) : error_(std::move(error)) {}
    static Status success() { return {}; }

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace trevanik
