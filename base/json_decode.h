// The one way JSON text from outside (a browser's message and its payloads, the schedule file) is
// read: one pass over the text, without recursion, that checks its grammar and its nesting
// (kMaxJsonDepth) and costs time linear in its length, however many members one object has. The
// library's own parser is not used for this text: it cannot hand a value on as the text it is,
// and it refuses numbers beyond a double even where nothing decodes them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/go_json.h"
#include "base/result.h"

namespace trevanik {

// The text as one JSON value with nothing after it, as a tree; an error that names the line and
// column (in bytes, from 1) and what is wrong when it is not JSON, nests deeper than
// kMaxJsonDepth (is(errJsonTooDeep())) or holds a number beyond the range of a double
// (is(errJsonNumberOutOfRange())). Keys keep the order of their first occurrence; a repeated key
// takes the later value in place of the earlier one. Numbers are typed as the library types them:
// unsigned without a sign, integer with one, floating point with a fraction or an exponent or
// beyond 64 bits; one too small for a double is zero.
Result<OrderedJson> decodeJson(std::string_view text);

// The sentinels of the two errors above that are not mistakes of grammar.
const Error& errJsonTooDeep();
const Error& errJsonNumberOutOfRange();

// One member of an object as readJsonMembers hands it on.
struct JsonMember {
    std::string key;        // decoded
    std::string_view text;  // the value's text as it stands, without the white space around it
};

// The members of the text's JSON object, in the order of the text, their values undecoded; none
// for the JSON value null. An error when the text is neither, is not one JSON value with nothing
// after it, or a member for which handedOn(key) is false nests deeper than kMaxJsonDepth
// (is(errJsonTooDeep())). A member handed on is held to JSON's grammar alone: whoever takes its
// text decodes it and judges its depth and its numbers.
Result<std::vector<JsonMember>> readJsonMembers(
    std::string_view text, const std::function<bool(std::string_view key)>& handedOn);

}  // namespace trevanik
