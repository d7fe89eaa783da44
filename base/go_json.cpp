/*
 * Turns OrderedJson values into text and quotes strings. Writer walks a value tree into compact or
 * indented text; in the any mode used by encodeAnyValue it prints every integer as formatFloat64
 * prints a double, sorts object members by key and stops once the text passes a size limit, while
 * toAny makes the same conversion into a new tree. jsonQuote escapes for JSON text, replacing
 * invalid UTF-8 with U+FFFD, whereas goQuote keeps invalid bytes visible as \x escapes, and
 * quoteIfUnsafe quotes only text that needs it. formatFloat64 writes the shortest digits, plain
 * within [1e-6, 1e21) and with an exponent outside it.
 */
#include "base/go_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace trevanik {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // The lead byte sets the length and its payload bits, each continuation byte adds six: C3 A9
    // gives n 2 and cp (0x03 << 6) | 0x29 = 0xE9.
    std::size_t n;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of s is invalid, which also keeps the reads below inside s.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF and UTF-16
    // surrogates, so each accepted sequence is the shortest encoding of one scalar value.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Writes one value after another into `out`, in the compact or the indented layout, and as the
// value is or as anyValue makes it. Stops once `out` has passed maxBytes.
class Writer {
  public:
    Writer(JsonLayout layout, bool asAny, std::size_t maxBytes)
        : indented_(layout == JsonLayout::Indented), asAny_(asAny), maxBytes_(maxBytes) {}

    // False once the text has passed maxBytes.
    bool write(const OrderedJson& v, int depth) {
        switch (v.type()) {
            case OrderedJson::value_t::null:
            // Discarded and binary values have no JSON text of their own and are written as null.
            case OrderedJson::value_t::discarded:
            case OrderedJson::value_t::binary: out_ += "null"; break;
            case OrderedJson::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
            case OrderedJson::value_t::number_integer: {
                const auto n = v.get<std::int64_t>();
                // In any mode an integer goes out as a double would: 2^53 + 1 is rounded to
                // 9007199254740992.
                out_ += asAny_ ? formatFloat64(static_cast<double>(n)) : std::to_string(n);
                break;
            }
            case OrderedJson::value_t::number_unsigned: {
                const auto n = v.get<std::uint64_t>();
                out_ += asAny_ ? formatFloat64(static_cast<double>(n)) : std::to_string(n);
                break;
            }
            case OrderedJson::value_t::number_float: out_ += formatFloat64(v.get<double>()); break;
            case OrderedJson::value_t::string:
                out_ += jsonQuote(v.get_ref<const std::string&>());
                break;
            case OrderedJson::value_t::array: return writeArray(v, depth);
            case OrderedJson::value_t::object: return writeObject(v, depth);
        }
        // The size check follows each value, so the text may pass maxBytes by the one value just
        // written before false is returned.
        return out_.size() <= maxBytes_;
    }

    std::string take() { return std::move(out_); }

  private:
    using Member = OrderedJson::object_t::value_type;

    // Before the item of a container at `depth` that is laid out one item a line, or before
    // its closing bracket (item false).
    void newline(int depth, bool item) {
        out_ += '\n';
        // Items get depth + 1 levels of two spaces and the closing bracket depth levels: a
        // top-level array's items are indented two spaces, its bracket none.
        out_.append(static_cast<std::size_t>(depth + (item ? 1 : 0)) * 2, ' ');
    }
    // Only nesting levels below kIndentedLevels go one item a line; deeper containers are written
    // compact even in the indented layout.
    bool laidOut(int depth) const { return indented_ && depth < kIndentedLevels; }

    bool writeArray(const OrderedJson& v, int depth) {
        if (v.empty()) {
            out_ += "[]";
            return out_.size() <= maxBytes_;
        }
        const bool lines = laidOut(depth);
        out_ += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out_ += ',';
            first = false;
            if (lines) newline(depth, true);
            // A false from a nested value ends the container at once and leaves out_ unfinished;
            // encodeAnyValue then returns no text.
            if (!write(item, depth + 1)) return false;
        }
        if (lines) newline(depth, false);
        out_ += ']';
        return out_.size() <= maxBytes_;
    }

    bool writeObject(const OrderedJson& v, int depth) {
        if (v.empty()) {
            out_ += "{}";
            return out_.size() <= maxBytes_;
        }
        const auto& object = v.get_ref<const OrderedJson::object_t&>();
        std::vector<const Member*> members;
        members.reserve(object.size());
        for (const auto& m : object) members.push_back(&m);
        auto byKey = [](const Member* a, const Member* b) { return a->first < b->first; };
        // A decoded object's keys are distinct, so the order is the same whatever the sort.
        if (asAny_ && !std::is_sorted(members.begin(), members.end(), byKey)) {
            std::sort(members.begin(), members.end(), byKey);
        }
        const bool lines = laidOut(depth);
        out_ += '{';
        bool first = true;
        for (const Member* m : members) {
            if (!first) out_ += ',';
            first = false;
            if (lines) newline(depth, true);
            out_ += jsonQuote(m->first);
            // The indented layout puts a space after the colon ("a": 1), the compact one none
            // ("a":1).
            out_ += lines ? ": " : ":";
            if (!write(m->second, depth + 1)) return false;
        }
        if (lines) newline(depth, false);
        out_ += '}';
        return out_.size() <= maxBytes_;
    }

    const bool indented_;
    const bool asAny_;
    const std::size_t maxBytes_;
    std::string out_;
};

// Rebuilds the value with every integer as a double and each object's members sorted by key,
// recursing into arrays and objects; other values are copied as they are.
template <class J>
OrderedJson toAny(const J& v) {
    switch (v.type()) {
        case J::value_t::number_integer:
            return OrderedJson(static_cast<double>(v.template get<std::int64_t>()));
        case J::value_t::number_unsigned:
            return OrderedJson(static_cast<double>(v.template get<std::uint64_t>()));
        case J::value_t::array: {
            OrderedJson out = OrderedJson::array();
            for (const auto& item : v) out.push_back(toAny(item));
            return out;
        }
        case J::value_t::object: {
            std::vector<std::pair<std::string, OrderedJson>> members;
            for (auto it = v.begin(); it != v.end(); ++it)
                members.emplace_back(it.key(), toAny(it.value()));
            // A std::map's keys come sorted already.
            auto byKey = [](const auto& a, const auto& b) { return a.first < b.first; };
            if (!std::is_sorted(members.begin(), members.end(), byKey)) {
                // The comparison is byte-wise on std::string, so "B" sorts before "a" and "a"
                // before "ab".
                std::stable_sort(members.begin(), members.end(), byKey);
            }
            // The keys of a decoded object are distinct: each is appended, never looked up
            // among those before it (which would make n members cost n squared).
            OrderedJson out = OrderedJson::object();
            auto& object = out.get_ref<OrderedJson::object_t&>();
            object.reserve(members.size());
            for (auto& [k, val] : members) object.emplace_back(std::move(k), std::move(val));
            return out;
        }
        default: {
            OrderedJson out;
            if constexpr (std::is_same_v<J, OrderedJson>) {
                out = v;
            } else {
                // A value of the other JSON type crosses by its text: dump() then parse() gives
                // the same null, boolean, float or string as an OrderedJson.
                out = OrderedJson::parse(v.dump());
            }
            return out;
        }
    }
}

}  // namespace

std::string encodeJson(const OrderedJson& value, JsonLayout layout) {
    // With the largest size_t as limit write never returns false, so its result is not checked.
    Writer w(layout, false, std::numeric_limits<std::size_t>::max());
    w.write(value, 0);
    return w.take();
}

std::optional<std::string> encodeAnyValue(const OrderedJson& value, JsonLayout layout,
                                          std::size_t maxBytes) {
    Writer w(layout, true, maxBytes);
    if (!w.write(value, 0)) return std::nullopt;
    return w.take();
}

OrderedJson anyValue(const OrderedJson& value) {
    return toAny(value);
}
OrderedJson anyValue(const nlohmann::json& value) {
    return toAny(value);
}

std::string jsonQuote(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 0xF];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        char32_t cp = 0;
        std::size_t n = utf8Length(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 are valid inside a JSON string but end a line in JavaScript, so they
        // are escaped as well.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string formatFloat64(double f) {
    if (std::isnan(f) || std::isinf(f)) return "null";
    // Zero keeps its sign: -0.0 gives -0.
    if (f == 0) return std::signbit(f) ? "-0" : "0";
    char buf[64];
    // to_chars with no precision gives the shortest digits that read back as the same double: 0.1
    // gives 1e-01.
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci is "-d.ddde+XX": split into sign, digits and exponent.
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    std::size_t e = body.find('e');
    std::string mant = body.substr(0, e);
    int exp = std::atoi(body.c_str() + e + 1);
    std::string digitsOnly;
    for (char c : mant)
        if (c != '.') digitsOnly += c;
    double a = std::fabs(f);
    std::string out;
    // Outside [1e-6, 1e21) the mantissa keeps an exponent without leading zeros: 1e21 gives 1e+21,
    // 1.5e-7 gives 1.5e-7.
    if (a < 1e-6 || a >= 1e21) {
        out = mant + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
    } else if (exp >= 0) {
        // exp + 1 digits stand before the point: 1234.5 is 1.2345e+03, intLen 4, giving 1234.5;
        // 1.5e+20 pads the digits 15 with 19 zeros.
        auto intLen = static_cast<std::size_t>(exp) + 1;
        if (digitsOnly.size() <= intLen) {
            out = digitsOnly + std::string(intLen - digitsOnly.size(), '0');
        } else {
            out = digitsOnly.substr(0, intLen) + "." + digitsOnly.substr(intLen);
        }
    } else {
        // A negative exponent puts -exp - 1 zeros after the point: 1.25e-05 gives 0.0000125.
        out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digitsOnly;
    }
    return neg ? "-" + out : out;
}

namespace {

// A backslash, the letter ('x' or 'u') and the value in that many lower-case hex digits. Written
// by hand, not formatted: text from outside may need one for every byte of it.
void appendEscape(std::string& out, char letter, unsigned value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '\\';
    out += letter;
    // The shift runs from the highest hex digit down: value 0x7F with 2 digits gives \x7f.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

}  // namespace

// Invalid bytes become one \x escape each rather than U+FFFD, so the quoted text still shows the
// exact input bytes.
std::string goQuote(std::string_view s) {
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        char32_t cp = 0;
        std::size_t n = utf8Length(s, i, cp);
        if (n == 0) {
            appendEscape(out, 'x', c, 2);
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (cp < 0x20 || cp == 0x7F) {
                    appendEscape(out, 'x', static_cast<unsigned>(cp), 2);
                } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029) {
                    appendEscape(out, 'u', static_cast<unsigned>(cp), 4);
                } else {
                    out.append(s.substr(i, n));
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

// Quotes the whole text only when it holds invalid UTF-8, a C0 or C1 control, DEL, U+2028 or
// U+2029; text whose only special characters are quotes or backslashes comes back unchanged.
std::string quoteIfUnsafe(std::string text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8Length(text, i, cp);
        if (n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 ||
            cp == 0x2029) {
            return goQuote(text);
        }
        i += n;
    }
    return text;
}

}  // namespace trevanik
