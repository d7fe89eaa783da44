// JSON text from outside as the one reader takes it (base/json_decode.h), checked against the
// library's own parser: the same texts are JSON and give the same trees, except where the reader
// is stricter on purpose (a byte-order mark, nesting beyond the bound, and a NUL byte, where the
// library ends the text); and an object's members handed on as text are what the text holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Result<OrderedJson> mine = decodeJson(text);
    const OrderedJson theirs = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
    if (mine.ok()) {
        if (theirs.is_discarded() || *mine != theirs) std::abort();
    } else if (!theirs.is_discarded() && !text.starts_with("\xEF\xBB\xBF") &&
               text.find('\0') == std::string_view::npos && !mine.error().is(errJsonTooDeep())) {
        std::abort();
    }
    const auto members = readJsonMembers(text, [](std::string_view key) { return key == "p"; });
    if (members.ok()) {
        for (const JsonMember& m : *members) {
            // A value's text lies inside the text, with no white space around it.
            if (m.text.empty() || m.text.data() < text.data() ||
                m.text.data() + m.text.size() > text.data() + text.size() ||
                m.text.front() == ' ' || m.text.back() == ' ') {
                std::abort();
            }
        }
    }
    return 0;
}
