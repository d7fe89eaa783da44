#include "base/json_decode.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "base/json_depth.h"

namespace trevanik {

namespace {

// Builds the tree from the parser's events. The library's own builder inserts each member through
// the ordered map, which compares the key with every member before it: an object of n members
// costs n squared. Here the members of an open object gather in a plain list; when it closes,
// repeated keys are found by sorting their positions (n log n, whatever the keys are) and the
// members move into the map in one step.
class TreeBuilder {
  public:
    using string_t = OrderedJson::string_t;

    OrderedJson& root() { return root_; }
    const std::string& error() const { return error_; }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(OrderedJson::number_integer_t value) { return place(value); }
    bool number_unsigned(OrderedJson::number_unsigned_t value) { return place(value); }
    bool number_float(OrderedJson::number_float_t value, const string_t&) { return place(value); }
    bool string(string_t& value) { return place(std::move(value)); }
    bool binary(OrderedJson::binary_t&) {
        error_ = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t) {
        open_.push_back(Open{at(OrderedJson::value_t::object), true, {}});
        return true;
    }

    bool key(string_t& name) {
        open_.back().members.emplace_back(std::move(name), nullptr);
        return true;
    }

    bool end_object() {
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
        return true;
    }

    bool start_array(std::size_t) {
        open_.push_back(Open{at(OrderedJson::value_t::array), false, {}});
        return true;
    }

    bool end_array() {
        open_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = e.what();
        return false;
    }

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
    std::string error_;
};

}  // namespace

Result<OrderedJson> decodeJson(std::string_view text) {
    if (Status st = checkJsonDepth(text); !st) return st.error();
    TreeBuilder builder;
    if (!OrderedJson::sax_parse(text, &builder)) return Error(builder.error());
    return std::move(builder.root());
}

}  // namespace trevanik
