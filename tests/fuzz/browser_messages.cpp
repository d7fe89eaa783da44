// What parvolet reads from the browser: the DevTools pipe's bytes cut into messages and decoded
// as the pipe does, in the pieces that the first byte chooses; each message read as the answer to
// a command; the payload of each binding call, and the whole input too, read as a message of the
// page tab's sound capture.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "parvolet/browser/chromium/devtools_pipe.h"
#include "parvolet/browser/chromium/tab_audio_message.h"

namespace {

using parvolet::browser::chromium::Json;

void readSound(std::string_view payload) {
    const auto message = parvolet::browser::chromium::parseTabAudioMessage(payload);
    if (message) (void)message->sampleBytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace parvolet::browser::chromium;
    if (size == 0) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t piece = 1 + data[0] % 97;
    std::string incoming;
    std::deque<Json> arrived;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        incoming.append(bytes.substr(at, piece));
        if (!takeMessages(incoming, arrived)) break;
    }
    for (const Json& message : arrived) {
        std::string error;
        if (answers(message, 1)) (void)resultOf(message, "Browser.getVersion", error);
        const auto params = message.find("params");
        if (params == message.end() || !params->is_object()) continue;
        const auto payload = params->find("payload");
        if (payload != params->end() && payload->is_string()) {
            readSound(payload->get_ref<const std::string&>());
        }
    }
    readSound(bytes);
    return 0;
}
