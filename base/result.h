// Errors as values: a text that names what failed, with the cause appended after a colon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

    const std::string& text() const { return text_; }
    const Error* cause() const { return cause_.get(); }

    // A numeric status carried through wrapping (e.g. a peer's status code); 0 when none.
    int status() const { return status_; }
    Error& withStatus(int status) {
        status_ = status;
        return *this;
    }

  private:
    std::string text_;
    std::shared_ptr<const Error> cause_;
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
