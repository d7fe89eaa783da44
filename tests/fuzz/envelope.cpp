// A browser's WebSocket message as the hub reads it, then its payload as the action it names
// reads it: a committed schedule (checked, then written as the file would be) or a preview
// request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/scheduler/schedule_json.h"
#include "backend/webserver/internal/websocket/envelope.h"
#include "backend/webserver/preview_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik;
    auto msg = webserver::websocket::decodeEnvelope(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!msg) return 0;
    const std::string& payload = msg->Payload;
    if (msg->Action == "commitSchedule") {
        auto tree = scheduler::parseJsonText(payload);
        if (tree && scheduler::decodeCommittedSchedule(tree.value())) {
            (void)encodeJson(anyValue(tree.value()), JsonLayout::Indented);
        }
    } else if (msg->Action == "startPreview") {
        (void)webserver::decodeStartPreviewPayload(payload);
    }
    return 0;
}
