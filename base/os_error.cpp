/*
 * Words system errors as the program prints them: the C library's text for an errno, its first
 * letter lowered.
 */
#include "base/os_error.h"

#include <cstring>

namespace trevanik {

std::string osErrorText(int err) {
    std::string text = std::strerror(err);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
    return text;
}

Error osError(const std::string& what, int err) {
    return Error(what + ": " + osErrorText(err));
}

}  // namespace trevanik
