#include "sorvane/pkg/errors/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

namespace sorvane {

std::string Fault::StackTrace() {
    void* frames[64];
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
