/*
 * Checks DNS name syntax byte by byte and makes the lower-case, dot-free form used for comparing
 * names.
 */
#include "base/host_name.h"

namespace trevanik {

namespace {

bool isLabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

}  // namespace

bool isHostName(std::string_view name) {
    // The trailing dot is removed first, so the 253 limit counts the name without it; "." alone
    // becomes empty and fails.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::size_t label = 0;
    // label counts the bytes since the last dot. An empty label (a leading dot or "a..b") fails,
    // and so does one longer than 63.
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (!isLabelChar(c) || ++label > 63) {
            return false;
        }
    }
    return label > 0;
}

// Does not validate the name, and only ASCII letters are lowered.
std::string canonicalHostName(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    std::string out(name);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace trevanik
