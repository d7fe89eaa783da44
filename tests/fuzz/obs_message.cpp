// What OBS Studio's websocket server sends: each message decoded as the client decodes it, its
// events and request responses split, and a Hello's challenge answered.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backend/obsclient/internal/obsws/auth.h"
#include "backend/obsclient/internal/obsws/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik::obsclient::obsws;
    // The fuzz bytes are viewed as text without copying; parseMessage does the framing that the
    // client applies to every incoming message.
    auto msg = parseMessage(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!msg) return 0;
    // The raw op number is cast to OpCode unchecked; numbers outside Hello, Event and
    // RequestResponse fall to the default case and are ignored.
    switch (static_cast<OpCode>(msg->op)) {
        case OpCode::Hello: {
            const auto it = msg->d.find("authentication");
            if (it != msg->d.end() && it->is_object()) {
                const auto challenge = it->find("challenge");
                const auto salt = it->find("salt");
                // Computes an answer only when challenge and salt are both strings, since
                // get<std::string> throws on other JSON types; the password is fixed because only
                // the fuzzed salt and challenge vary.
                if (challenge != it->end() && challenge->is_string() && salt != it->end() &&
                    salt->is_string()) {
                    (void)authenticationString("password", salt->get<std::string>(),
                                               challenge->get<std::string>());
                }
            }
            break;
        }
        case OpCode::Event: (void)parseEvent(msg->d); break;
        case OpCode::RequestResponse: (void)parseResponse(msg->d); break;
        default: break;
    }
    return 0;
}
