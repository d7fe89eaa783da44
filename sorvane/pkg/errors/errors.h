// The capture layer's errors: plain lower-case texts, optionally wrapping a cause, with a kind that
// marks end-of-stream. A default-constructed Error is "no error", like a nil error value.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace sorvane {

class [[nodiscard]] Error {
  public:
    enum class Kind { Other, Eof };

    // No error.
    Error() = default;
    // An error with this text (which may be empty: an empty text is still an error).
    static Error New(std::string text) { return Error(Kind::Other, std::move(text), nullptr); }
    // "what: cause"; the kind of the cause shows through (isEof walks the chain).
    static Error Wrap(const std::string& what, const Error& cause) {
        return Error(Kind::Other, what + ": " + cause.text(), cause.rep_);
    }
    // End of stream, with the text "EOF".
    static Error Eof() { return Error(Kind::Eof, "EOF", nullptr); }

    explicit operator bool() const { return rep_ != nullptr; }
    // The text; "<nil>" for no error.
    const std::string& text() const {
        static const std::string nil = "<nil>";
        return rep_ ? rep_->text : nil;
    }
    bool isEof() const {
        for (auto r = rep_.get(); r != nullptr; r = r->cause.get()) {
            if (r->kind == Kind::Eof) return true;
        }
        return false;
    }

  private:
    struct Rep {
        Kind kind;
        std::string text;
        std::shared_ptr<const Rep> cause;
    };
    Error(Kind kind, std::string text, std::shared_ptr<const Rep> cause)
        : rep_(std::make_shared<const Rep>(Rep{kind, std::move(text), std::move(cause)})) {}

    std::shared_ptr<const Rep> rep_;
};

// Value or error.
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    // The error must be set.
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

    // No error while ok().
    Error error() const { return ok() ? Error() : std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

// End of stream: what a reader returns once it has nothing more to give, and keeps returning.
inline Error Eof() {
    return Error::Eof();
}
// Whether err, or a cause it wraps, is the end of stream.
inline bool isEof(const Error& err) {
    return err.isEof();
}

// Raised only where the layer's own callers broke a rule they cannot break through the public
// interfaces (a programming error); the capture feed catches it around acquisition. It keeps the
// stack of the throwing thread, as text, for the line that reports it.
class Fault : public std::exception {
  public:
    explicit Fault(std::string text) : text_(std::move(text)), stack_(StackTrace()) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& stack() const { return stack_; }

    // The calling thread's stack, one frame a line.
    static std::string StackTrace();

  private:
    std::string text_;
    std::string stack_;
};

}  // namespace sorvane
