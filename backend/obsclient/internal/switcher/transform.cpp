/*
 * Maps obs-websocket scene-item transform fields to the members of SceneItemTransform through one
 * name table, kFields. decodeOver looks up each JSON key in that table, checks the value's JSON
 * type against the member's C++ type and writes it into a copy of the base transform. toJson walks
 * the same table the other way, so decoding and encoding always cover the same nineteen names.
 * stretchTransform builds the full-canvas transform from defaults.
 */
#include "backend/obsclient/internal/switcher/transform.h"

#include <array>
#include <cctype>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace trevanik::obsclient::switcher {

using nlohmann::json;

namespace {

using Member = std::variant<double SceneItemTransform::*, std::string SceneItemTransform::*,
                            bool SceneItemTransform::*>;

// Recovers the field type T from a pointer to a SceneItemTransform member, so the visitor in
// decodeOver can pick its JSON type check at compile time.
template <class P>
struct MemberType;
template <class T>
struct MemberType<T SceneItemTransform::*> {
    using type = T;
};

// One table entry: the wire name and the member it reads or writes.
struct Field {
    std::string_view name;
    Member member;
};

const std::array<Field, 19> kFields = {{
    {"alignment", &SceneItemTransform::alignment},
    {"boundsAlignment", &SceneItemTransform::boundsAlignment},
    {"boundsHeight", &SceneItemTransform::boundsHeight},
    {"boundsType", &SceneItemTransform::boundsType},
    {"boundsWidth", &SceneItemTransform::boundsWidth},
    {"cropToBounds", &SceneItemTransform::cropToBounds},
    {"cropBottom", &SceneItemTransform::cropBottom},
    {"cropLeft", &SceneItemTransform::cropLeft},
    {"cropRight", &SceneItemTransform::cropRight},
    {"cropTop", &SceneItemTransform::cropTop},
    {"height", &SceneItemTransform::height},
    {"positionX", &SceneItemTransform::positionX},
    {"positionY", &SceneItemTransform::positionY},
    {"rotation", &SceneItemTransform::rotation},
    {"scaleX", &SceneItemTransform::scaleX},
    {"scaleY", &SceneItemTransform::scaleY},
    {"sourceHeight", &SceneItemTransform::sourceHeight},
    {"sourceWidth", &SceneItemTransform::sourceWidth},
    {"width", &SceneItemTransform::width},
}};

// ASCII-only case-insensitive comparison; the unsigned char cast keeps std::tolower defined for
// bytes above 127.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// An exact match is tried over the whole table before any case-folded one, so a key spelled
// exactly as a field always finds that field; for example "scalex" misses the first loop and finds
// scaleX in the second.
const Field* findField(std::string_view key) {
    for (const auto& f : kFields) {
        if (f.name == key) return &f;
    }
    for (const auto& f : kFields) {
        if (equalFold(f.name, key)) return &f;
    }
    return nullptr;
}

// Names a value's kind for error text; anything that is not a string, boolean, number or array is
// called an object.
std::string_view jsonKind(const json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    return "object";
}

}  // namespace

SceneItemTransform stretchTransform(double canvasWidth, double canvasHeight) {
    SceneItemTransform t;
    t.alignment = 5;
    t.boundsType = "OBS_BOUNDS_STRETCH";
    t.boundsWidth = canvasWidth;
    t.boundsHeight = canvasHeight;
    return t;
}

// base is taken by value, so the caller's transform is untouched and fields missing from the
// object keep base's values.
Result<SceneItemTransform> decodeOver(SceneItemTransform base, const json& object) {
    if (!object.is_object()) {
        return Error(fmt::format("cannot decode a JSON {} into a transform", jsonKind(object)));
    }
    std::optional<Error> firstError;
    for (const auto& [key, value] : object.items()) {
        const Field* field = findField(key);
        // Unknown keys and null values are skipped silently rather than failing the decode.
        if (field == nullptr || value.is_null()) continue;
        const bool applied = std::visit(
            [&](auto member) {
                using T = typename MemberType<decltype(member)>::type;
                if constexpr (std::is_same_v<T, double>) {
                    if (!value.is_number()) return false;
                    base.*member = value.get<double>();
                } else if constexpr (std::is_same_v<T, bool>) {
                    if (!value.is_boolean()) return false;
                    base.*member = value.get<bool>();
                } else {
                    if (!value.is_string()) return false;
                    base.*member = value.get<std::string>();
                }
                return true;
            },
            field->member);
        // Only the first mismatched field is reported, but the loop keeps going; when two keys
        // fold to the same field, the later one seen wins.
        if (!applied && !firstError) {
            firstError = Error(fmt::format("cannot decode {} into transform field \"{}\"",
                                           jsonKind(value), field->name));
        }
    }
    // Any type mismatch discards every field already applied and returns the error alone.
    if (firstError) return *firstError;
    return base;
}

json toJson(const SceneItemTransform& t) {
    json out = json::object();
    for (const auto& f : kFields) {
        // Each member's C++ type sets its JSON type: doubles become numbers, boundsType a string
        // and cropToBounds a boolean.
        std::visit([&](auto member) { out[std::string(f.name)] = t.*member; }, f.member);
    }
    return out;
}

}  // namespace trevanik::obsclient::switcher
