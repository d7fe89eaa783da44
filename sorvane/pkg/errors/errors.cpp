/*
 * Keeps one lasting end-of-stream sentinel that every isEof check matches against. It adds the
 * status helpers built on that sentinel and the stack capture that each Fault takes when it is
 * built.
 */
#include "sorvane/pkg/errors/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace sorvane {

const Error& Eof() {
    // Never destroyed: reader threads still ending while the process exits may ask for it.
    static const Error* const eof = new Error(Error::sentinel("EOF"));
    return *eof;
}

bool isEof(const Error& err) {
    return err.is(Eof());
}

bool isEof(const Status& status) {
    return !status.ok() && isEof(status.error());
}

std::string errorText(const Status& status) {
    return status.ok() ? "<nil>" : status.error().text();
}

std::string Fault::StackTrace() {
    void* frames[64];
    // At most 64 frames are taken, innermost first; if symbol lookup fails, names is null and the
    // returned text is empty.
    int n = ::backtrace(frames, 64);
    std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, n), &std::free);
    std::string out;
    for (int i = 0; i < n && names; ++i) {
        out += names.get()[i];
        out += '\n';
    }
    return out;
}

}  // namespace sorvane
