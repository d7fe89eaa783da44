// fake_obs_server: the fake obs-websocket 5 server as a program of its own, for tests that run
// trevanik as a process (browser tests, end-to-end runs) and drive OBS's side from outside.
//
// Usage: fake_obs_server [--port N] [--password TEXT] [--scene NAME]... [--obs-version V]
//                        [--virtual-cam]
//   --port N          listen on 127.0.0.1:N; 0 (the default) takes a free port
//   --password TEXT   require the protocol's authentication with this password; none by default
//   --scene NAME      a scene that exists at start (repeatable); none by default
//   --obs-version V   the OBS Studio version that GetVersion reports (default 29.0.2)
//   --virtual-cam     the virtual camera runs from the start
//
// The first line on standard output is the port it listens on. Then it reads commands from
// standard input, one a line, and answers each with exactly one line on standard output:
//   drop            OBS goes away: every connection dropped, new ones refused      -> ok
//   back            OBS comes back on the same port                                -> ok
//   vcam on|off     the virtual camera starts or stops; clients get the event     -> ok
//   requests        the request log, a JSON array of {"type","data","connection"}
//   clear-requests  empties the request log                                        -> ok
//   inputs          a JSON array of {"name","kind","settings"}
//   items SCENE     a JSON array of the scene's items {"id","sourceName","enabled"}
//   scenes          a JSON array of the scene names
//   identified      how many connections are open and identified
//   quit            -> ok, then the program ends
// A command it does not know, or a bad argument, is answered "error: " and the reason.
// Exit code 0 after "quit" or the end of standard input, 2 for a bad command line, 1 when it
// cannot listen.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_obs/fake_obs.h"

namespace {

using trevanik::fake_obs::FakeObsServer;
using trevanik::fake_obs::Json;

// One line, one write: a reader on the other end of a pipe never sees half a line.
void writeLine(int fd, std::string line) {
    line.push_back('\n');
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

int usage(const std::string& problem) {
    writeLine(2, "fake_obs_server: " + problem);
    writeLine(2,
              "usage: fake_obs_server [--port N] [--password TEXT] [--scene NAME]... "
              "[--obs-version V] [--virtual-cam]");
    return 2;
}

struct Settings {
    FakeObsServer::Options options;
    std::vector<std::string> scenes;
    bool virtualCam = false;
};

bool parsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

std::string answer(FakeObsServer& obs, const std::string& line, bool& quit) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "drop") {
        obs.stopListening();
        return "ok";
    }
    if (command == "back") {
        obs.startListening();
        return "ok";
    }
    if (command == "vcam") {
        if (argument != "on" && argument != "off") return "error: vcam takes on or off";
        obs.setVirtualCamActive(argument == "on", true);
        return "ok";
    }
    if (command == "requests") {
        Json list = Json::array();
        for (const auto& r : obs.requests()) {
            list.push_back({{"type", r.type}, {"data", r.data}, {"connection", r.connection}});
        }
        return list.dump();
    }
    if (command == "clear-requests") {
        obs.clearRequests();
        return "ok";
    }
    if (command == "inputs") {
        Json list = Json::array();
        for (const auto& name : obs.inputNames()) {
            if (auto input = obs.input(name)) {
                list.push_back(
                    {{"name", input->name}, {"kind", input->kind}, {"settings", input->settings}});
            }
        }
        return list.dump();
    }
    if (command == "items") {
        if (argument.empty()) return "error: items takes a scene name";
        Json list = Json::array();
        for (const auto& item : obs.sceneItems(argument)) {
            list.push_back(
                {{"id", item.id}, {"sourceName", item.sourceName}, {"enabled", item.enabled}});
        }
        return list.dump();
    }
    if (command == "scenes") return Json(obs.sceneNames()).dump();
    if (command == "identified") return std::to_string(obs.identifiedConnections());
    if (command == "quit") {
        quit = true;
        return "ok";
    }
    return "error: unknown command " + Json(command).dump();
}

}  // namespace

int main(int argc, char** argv) {
    // A test that stops reading our answers must not kill us with SIGPIPE mid-command.
    std::signal(SIGPIPE, SIG_IGN);
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        if (arg == "--port") {
            if (!value(text) || !parsePort(text, settings.options.port))
                return usage("--port takes a number from 0 to 65535");
        } else if (arg == "--password") {
            if (!value(settings.options.password)) return usage("--password takes a text");
        } else if (arg == "--scene") {
            if (!value(text) || text.empty()) return usage("--scene takes a name");
            settings.scenes.push_back(text);
        } else if (arg == "--obs-version") {
            if (!value(settings.options.obsVersion)) return usage("--obs-version takes a text");
        } else if (arg == "--virtual-cam") {
            settings.virtualCam = true;
        } else {
            return usage("unknown argument " + arg);
        }
    }

    std::unique_ptr<FakeObsServer> obs;
    try {
        obs = std::make_unique<FakeObsServer>(settings.options);
    } catch (const std::exception& e) {
        writeLine(2, std::string("fake_obs_server: cannot listen: ") + e.what());
        return 1;
    }
    for (const auto& scene : settings.scenes) obs->addScene(scene);
    if (settings.virtualCam) obs->setVirtualCamActive(true);
    writeLine(1, std::to_string(obs->port()));

    std::string line;
    bool quit = false;
    while (!quit && std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        writeLine(1, answer(*obs, line, quit));
    }
    return 0;
}
