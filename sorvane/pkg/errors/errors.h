// The capture layer's errors: the project's errors as values, with plain lower-case texts and a
// sentinel that marks end-of-stream. An operation that may fail without a value returns a Status.
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "base/result.h"

namespace sorvane {

using trevanik::Error;
using trevanik::Result;
using trevanik::Status;

// End of stream (text "EOF"): what a reader returns once it has nothing more to give, and keeps
// returning.
const Error& Eof();
// Whether err, or a cause it wraps, is the end of stream; never for a success.
bool isEof(const Error& err);
bool isEof(const Status& status);

// The text of a status as the layer prints it: "<nil>" for a success.
std::string errorText(const Status& status);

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
