// Time from "startPreview" to "previewReady" through the web server with the real segmenter: a
// local media file, a live SRT stream served on loopback by the ffmpeg command, and 8 previews
// of the file started at once from 8 connections. Prints figures; asserts nothing.
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/temp_dir/temp_dir.h"
#include "tests/webserver/support.h"

namespace ws = trevanik::webserver::testing;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

// A UDP port that was free a moment ago.
int freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

std::string startPreview(const std::string& uri) {
    return R"({"action":"startPreview","payload":{"inputKind":"ffmpeg_source","uri":")" + uri +
           R"(","inputSettings":{}}})";
}

// Milliseconds until "previewReady", or a negative figure when something else came.
double timeToReady(ws::WsClient& client, const std::string& uri) {
    const auto t = Clock::now();
    client.send(startPreview(uri));
    auto reply = client.next(40s);
    const double ms = msSince(t);
    if (!reply || reply->find("previewReady") == std::string::npos) {
        fmt::print("  unexpected reply: {}\n", reply.value_or("(none)"));
        return -1;
    }
    client.send(R"({"action":"stopPreview","payload":{}})");
    return ms;
}

void printFigures(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    fmt::print("{}: median {:.0f} ms, min {:.0f} ms, max {:.0f} ms ({} runs)\n", what,
               ms[ms.size() / 2], ms.front(), ms.back(), ms.size());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    trevanik::testing::TempDir dir;
    const std::string media = dir.file("clip.mp4");
    if (run(fmt::format("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -f "
                        "lavfi -i sine=frequency=440 -t 20 -c:v libx264 -preset veryfast -g 60 "
                        "-c:a aac {}",
                        media)) != 0) {
        std::fprintf(stderr, "ffmpeg could not make the media file\n");
        return 1;
    }

    trevanik::webserver::Options options = ws::fastOptions();
    options.previews = {};
    options.previews.programDir = std::filesystem::path(PARVOLET_DIR);
    ws::TestServer server({}, options);
    if (server.port == 0) {
        std::fprintf(stderr, "server did not start\n");
        return 1;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ::sched_getaffinity(0, sizeof cpus, &cpus);
    fmt::print("parvolet from {}, {} cores\n", PARVOLET_DIR, CPU_COUNT(&cpus));

    {
        auto client = ws::WsClient::connect(server.port);
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            double t = timeToReady(*client, media);
            if (t >= 0) ms.push_back(t);
        }
        printFigures("local file, startPreview -> previewReady", ms);
    }

    {
        auto client = ws::WsClient::connect(server.port);
        std::vector<double> ms;
        // An SRT listener serves one caller and ends with it: a fresh sender for each run.
        for (int i = 0; i < runs; ++i) {
            const int port = freeUdpPort();
            const pid_t sender = ::fork();
            if (sender == 0) {
                ::setpgid(0, 0);
                const std::string out = fmt::format("srt://127.0.0.1:{}?mode=listener", port);
                ::execlp("ffmpeg", "ffmpeg", "-loglevel", "quiet", "-re", "-stream_loop", "-1",
                         "-i", media.c_str(), "-c", "copy", "-f", "mpegts", out.c_str(),
                         static_cast<char*>(nullptr));
                ::_exit(127);
            }
            std::this_thread::sleep_for(1s);
            double t = timeToReady(*client, fmt::format("srt://127.0.0.1:{}", port));
            if (t >= 0) ms.push_back(t);
            ::kill(-sender, SIGTERM);
            ::waitpid(sender, nullptr, 0);
        }
        printFigures("live SRT stream, startPreview -> previewReady", ms);
    }

    {
        constexpr int kClients = 8;
        std::vector<std::unique_ptr<ws::WsClient>> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(ws::WsClient::connect(server.port));
        const auto t = Clock::now();
        for (auto& c : clients) c->send(startPreview(media));
        std::vector<double> ms;
        for (auto& c : clients) {
            auto reply = c->next(40s);
            if (reply && reply->find("previewReady") != std::string::npos) ms.push_back(msSince(t));
        }
        fmt::print("{} previews at once from {} connections: {} ready, the last after {:.0f} ms\n",
                   kClients, kClients, ms.size(),
                   ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
    }
    server.stop();
    return 0;
}
