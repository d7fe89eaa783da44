/*
 * Bounds how deeply text nests in one scan without parsing it: every [ or { outside a string opens
 * a level, and the first level past kMaxJsonDepth fails.
 */
#include "base/json_depth.h"

#include <fmt/format.h>

namespace trevanik {

Status checkJsonDepth(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                // Skips the escaped character, so an escaped quote inside a string does not end
                // it.
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxJsonDepth) {
                return Error(fmt::format("exceeded max depth of {} levels", kMaxJsonDepth));
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return {};
}

}  // namespace trevanik
