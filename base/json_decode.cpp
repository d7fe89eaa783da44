#include "base/json_decode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "base/json_depth.h"

namespace trevanik {

namespace {

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the well-formed UTF-8 sequence (RFC 3629) that begins at s[i], a byte of 0x80 or
// more; 0 when there is none.
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) {
        return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
    };
    const auto tail = [&](std::size_t k) { return byte(k) >= 0x80 && byte(k) <= 0xBF; };
    const unsigned lead = byte(0);
    unsigned lowest = 0x80, highest = 0xBF;  // of the second byte
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) lowest = 0xA0;   // no overlong forms
        if (lead == 0xED) highest = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) lowest = 0x90;
        if (lead == 0xF4) highest = 0x8F;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (byte(1) < lowest || byte(1) > highest) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (!tail(k)) return 0;
    }
    return length;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether a number that a double cannot hold is too large rather than too small, from its digits
// and its exponent: its magnitude is then beyond 1e308, the other way below 1e-307.
bool beyondLargest(std::string_view number) {
    std::size_t i = number.front() == '-' ? 1 : 0;
    long long exponent = 0;  // of the first digit that is not zero, plus one
    bool significant = false;
    for (; i < number.size() && isDigit(number[i]); ++i) {
        if (significant || number[i] != '0') {
            significant = true;
            ++exponent;
        }
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && isDigit(number[i]); ++i) {
            if (significant) continue;
            if (number[i] == '0') {
                --exponent;
            } else {
                significant = true;
            }
        }
    }
    if (!significant) return false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool negative = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '-' || number[i] == '+')) ++i;
        long long written = 0;
        for (; i < number.size() && isDigit(number[i]); ++i) {
            written = std::min(written * 10 + (number[i] - '0'), 1'000'000'000LL);
        }
        exponent += negative ? -written : written;
    }
    return exponent > 0;
}

// A sink that keeps nothing: the value is only checked.
struct CheckOnly {
    static constexpr bool kBuilds = false;
};

// Reads JSON text in one pass, reporting what it reads to a sink (when the sink builds), and
// remembers where and why it stopped when the text is not what it should be.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    // One value from here, nested `maxDepth` levels at most. The sink gets null(), boolean(),
    // integer(), unsignedInteger(), floating(), string(), startObject(), key(), endObject(),
    // startArray() and endArray() in the order of the text.
    template <class Sink>
    bool value(Sink& sink, std::size_t maxDepth) {
        std::vector<bool> open;  // the levels open inside the value: true for an object
        for (;;) {
            // A value is due here.
            skipSpace();
            if (i_ == s_.size()) return fail("unexpected end of input; expected a value");
            const char c = s_[i_];
            if (c == '{' || c == '[') {
                if (open.size() >= maxDepth) return failTooDeep();
                ++i_;
                const bool object = c == '{';
                open.push_back(object);
                if constexpr (Sink::kBuilds) object ? sink.startObject() : sink.startArray();
                skipSpace();
                if (i_ == s_.size() || s_[i_] != (object ? '}' : ']')) {
                    if (object && !member(sink)) return false;
                    continue;
                }
                ++i_;
                if constexpr (Sink::kBuilds) object ? sink.endObject() : sink.endArray();
                open.pop_back();
            } else if (!scalar(sink)) {
                return false;
            }
            // After a value: close the levels that end here, then go on to the next element or
            // member, or be done.
            for (;;) {
                if (open.empty()) return true;
                skipSpace();
                const bool object = open.back();
                const char closing = object ? '}' : ']';
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    if (object && !member(sink)) return false;
                    break;
                }
                if (i_ == s_.size()) {
                    return fail(object ? "unexpected end of input; expected ',' or '}'"
                                       : "unexpected end of input; expected ',' or ']'");
                }
                if (s_[i_] != closing) {
                    return fail(object ? "expected ',' or '}' after an object member"
                                       : "expected ',' or ']' after an array element");
                }
                ++i_;
                if constexpr (Sink::kBuilds) object ? sink.endObject() : sink.endArray();
                open.pop_back();
            }
        }
    }

    // A string at the place (after white space); its decoded text goes into `out` when given.
    bool string(std::string* out) {
        skipSpace();
        if (i_ == s_.size()) return fail("unexpected end of input; expected a string");
        if (s_[i_] != '"') return fail("expected a string");
        ++i_;
        for (;;) {
            const std::size_t run = i_;
            while (i_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[i_]);
                if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
                ++i_;
            }
            if (out != nullptr) out->append(s_.data() + run, i_ - run);
            if (i_ == s_.size()) return fail("unexpected end of input in a string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x20) return fail("control character in a string; it must be escaped");
            const std::size_t length = utf8Length(s_, i_);
            if (length == 0) return fail("invalid UTF-8 in a string");
            if (out != nullptr) out->append(s_.data() + i_, length);
            i_ += length;
        }
    }

    // The character c at the place (after white space), taken.
    bool take(char c, const char* why) {
        skipSpace();
        if (i_ == s_.size() || s_[i_] != c) return fail(why);
        ++i_;
        return true;
    }

    bool next(char c) {
        skipSpace();
        return i_ < s_.size() && s_[i_] == c;
    }

    // Nothing but white space is left.
    bool end() {
        skipSpace();
        return i_ == s_.size() || fail("unexpected data after the value");
    }

    std::size_t place() const { return i_; }

    void skipSpace() {
        while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
    }

    // Why it stopped, and where, in lines and columns of bytes as an editor counts them.
    Error error() const {
        const std::string_view before = s_.substr(0, failedAt_);
        const std::size_t lineStart = before.rfind('\n');
        const std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t column =
            lineStart == std::string_view::npos ? failedAt_ + 1 : failedAt_ - lineStart;
        const std::string where = fmt::format("parse error at line {}, column {}", line, column);
        if (sentinel_ != nullptr) return Error::wrap(where, *sentinel_);
        return Error(where + ": " + why_);
    }

  private:
    bool fail(const char* why, std::size_t at) {
        why_ = why;
        failedAt_ = at;
        return false;
    }
    bool fail(const char* why) { return fail(why, i_); }
    bool failTooDeep() {
        sentinel_ = &errJsonTooDeep();
        return fail("");
    }

    template <class Sink>
    bool member(Sink& sink) {
        std::string key;
        if (!string(Sink::kBuilds ? &key : nullptr)) return false;
        if (!take(':', "expected ':' after an object key")) return false;
        if constexpr (Sink::kBuilds) sink.key(std::move(key));
        return true;
    }

    template <class Sink>
    bool scalar(Sink& sink) {
        const char c = s_[i_];
        if (c == '"') {
            std::string text;
            if (!string(Sink::kBuilds ? &text : nullptr)) return false;
            if constexpr (Sink::kBuilds) sink.string(std::move(text));
            return true;
        }
        if (c == '-' || isDigit(c)) return number(sink);
        static constexpr std::string_view kLiterals[] = {"false", "true", "null"};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::string_view literal = kLiterals[k];
            if (s_.substr(i_, literal.size()) != literal) continue;
            i_ += literal.size();
            if constexpr (Sink::kBuilds) k == 2 ? sink.null() : sink.boolean(k == 1);
            return true;
        }
        return fail(c == 't' || c == 'f' || c == 'n' ? "invalid literal"
                                                     : "unexpected character; expected a value");
    }

    bool digits() {
        if (i_ == s_.size() || !isDigit(s_[i_])) return false;
        while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
        return true;
    }

    template <class Sink>
    bool number(Sink& sink) {
        const std::size_t start = i_;
        bool integral = true;
        if (s_[i_] == '-') ++i_;
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return fail("invalid number; expected a digit");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            integral = false;
            if (!digits()) return fail("invalid number; expected a digit after '.'");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            integral = false;
            if (i_ < s_.size() && (s_[i_] == '-' || s_[i_] == '+')) ++i_;
            if (!digits()) return fail("invalid number; expected a digit in the exponent");
        }
        if constexpr (Sink::kBuilds) {
            const char* first = s_.data() + start;
            const char* last = s_.data() + i_;
            if (integral && *first == '-') {
                std::int64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) return sink.integer(v);
            } else if (integral) {
                std::uint64_t v = 0;
                if (std::from_chars(first, last, v).ec == std::errc()) {
                    return sink.unsignedInteger(v);
                }
            }
            double v = 0;
            if (std::from_chars(first, last, v).ec == std::errc()) return sink.floating(v);
            const std::string_view text(first, static_cast<std::size_t>(last - first));
            if (beyondLargest(text)) {
                sentinel_ = &errJsonNumberOutOfRange();
                return fail("", start);
            }
            return sink.floating(*first == '-' ? -0.0 : 0.0);
        }
        return true;
    }

    // Four hexadecimal digits after "\u"; false when they are not.
    bool hex4(std::uint32_t& cp) {
        if (s_.size() - i_ < 4) return false;
        cp = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            cp <<= 4;
            if (isDigit(c)) {
                cp |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                cp |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                cp |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // At a backslash inside a string.
    bool escape(std::string* out) {
        const std::size_t at = i_;
        if (++i_ == s_.size()) return fail("unexpected end of input in a string");
        const char c = s_[i_++];
        char plain = 0;
        switch (c) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': break;
            default: return fail("invalid escape in a string", at);
        }
        if (plain != 0) {
            if (out != nullptr) *out += plain;
            return true;
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) return fail("invalid \\u escape in a string", at);
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate in a string", at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(i_, 2) != "\\u" || (i_ += 2, !hex4(low)) || low < 0xDC00 ||
                low > 0xDFFF) {
                return fail("high surrogate without its low surrogate in a string", at);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) appendUtf8(*out, cp);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    const char* why_ = "";
    std::size_t failedAt_ = 0;
    const Error* sentinel_ = nullptr;  // the failure is one of these, not of grammar
};

// Builds the tree from the reader's events. The library's own builder inserts each member through
// the ordered map, which compares the key with every member before it: an object of n members
// costs n squared. Here the members of an open object gather in a plain list; when it closes,
// repeated keys are found by sorting their positions (n log n, whatever the keys are) and the
// members move into the map in one step.
class TreeBuilder {
  public:
    static constexpr bool kBuilds = true;

    OrderedJson& root() { return root_; }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool integer(std::int64_t value) { return place(value); }
    bool unsignedInteger(std::uint64_t value) { return place(value); }
    bool floating(double value) { return place(value); }
    bool string(std::string&& value) { return place(std::move(value)); }

    void startObject() { open_.push_back(Open{at(OrderedJson::value_t::object), true, {}}); }

    void key(std::string&& name) { open_.back().members.emplace_back(std::move(name), nullptr); }

    void endObject() {
        Open& o = open_.back();
        std::vector<Member>& members = o.members;
        auto& object = o.value->get_ref<OrderedJson::object_t&>();
        const std::vector<bool> repeated = takeLastValues(members);
        object.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (repeated.empty() || !repeated[i]) {
                object.emplace_back(std::move(members[i].first), std::move(members[i].second));
            }
        }
        open_.pop_back();
    }

    void startArray() { open_.push_back(Open{at(OrderedJson::value_t::array), false, {}}); }

    void endArray() { open_.pop_back(); }

  private:
    using Member = std::pair<std::string, OrderedJson>;

    // An object or array still being read.
    struct Open {
        OrderedJson* value;
        bool isObject;
        std::vector<Member> members;  // objects only, in the order read
    };

    // A key read again keeps its first place and takes its last value, as inserting each member
    // into a map does. Gives each later occurrence of a key marked, or nothing when no key
    // repeats.
    static std::vector<bool> takeLastValues(std::vector<Member>& members) {
        if (members.size() < 2) return {};
        std::vector<std::size_t> order(members.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const int c = members[a].first.compare(members[b].first);
            return c < 0 || (c == 0 && a < b);
        });
        std::vector<bool> repeated;
        for (std::size_t i = 0; i < order.size();) {
            std::size_t j = i + 1;
            while (j < order.size() && members[order[j]].first == members[order[i]].first) ++j;
            if (j - i > 1) {
                if (repeated.empty()) repeated.resize(members.size());
                members[order[i]].second = std::move(members[order[j - 1]].second);
                for (std::size_t k = i + 1; k < j; ++k) repeated[order[k]] = true;
            }
            i = j;
        }
        return repeated;
    }

    // Where a new value goes: the root, the member named last, or the end of the open array.
    // The containers above it do not grow while it is open, so the place stays put.
    OrderedJson* at(OrderedJson&& value) {
        OrderedJson* slot = &root_;
        if (!open_.empty()) {
            Open& o = open_.back();
            if (o.isObject) {
                slot = &o.members.back().second;
            } else {
                auto& items = o.value->get_ref<OrderedJson::array_t&>();
                items.emplace_back();
                slot = &items.back();
            }
        }
        *slot = std::move(value);
        return slot;
    }

    bool place(OrderedJson&& value) {
        at(std::move(value));
        return true;
    }

    OrderedJson root_;
    std::vector<Open> open_;
};

}  // namespace

const Error& errJsonTooDeep() {
    static const Error error =
        Error::sentinel(fmt::format("exceeded max depth of {} levels", kMaxJsonDepth));
    return error;
}

const Error& errJsonNumberOutOfRange() {
    static const Error error = Error::sentinel("number beyond the range of a double");
    return error;
}

Result<OrderedJson> decodeJson(std::string_view text) {
    Reader reader(text);
    TreeBuilder builder;
    if (!reader.value(builder, kMaxJsonDepth) || !reader.end()) return reader.error();
    return std::move(builder.root());
}

Result<std::vector<JsonMember>> readJsonMembers(
    std::string_view text, const std::function<bool(std::string_view key)>& handedOn) {
    Reader reader(text);
    CheckOnly check;
    std::vector<JsonMember> members;
    if (reader.next('n')) {
        if (!reader.value(check, 0) || !reader.end()) return reader.error();
        return members;
    }
    if (!reader.take('{', "expected a JSON object")) return reader.error();
    if (reader.next('}')) {
        reader.take('}', "");
    } else {
        do {
            JsonMember m;
            if (!reader.string(&m.key) || !reader.take(':', "expected ':' after an object key")) {
                return reader.error();
            }
            reader.skipSpace();
            const std::size_t start = reader.place();
            if (!reader.value(check, handedOn(m.key) ? kUnbounded : kMaxJsonDepth)) {
                return reader.error();
            }
            m.text = text.substr(start, reader.place() - start);
            members.push_back(std::move(m));
        } while (reader.next(',') && reader.take(',', ""));
        if (!reader.take('}', "expected ',' or '}' after an object member")) {
            return reader.error();
        }
    }
    if (!reader.end()) return reader.error();
    return members;
}

}  // namespace trevanik
