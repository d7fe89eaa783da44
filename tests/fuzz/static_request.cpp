// A GET of the console's files or of a preview's files on disk, with the header fields a client
// sets to ask for parts and for changes (Range, If-Range, If-None-Match, If-Modified-Since and the
// like). The first line is the path, each further line one "Name: value" field. Whatever part is
// served lies inside the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "backend/webserver/file_tree.h"
#include "backend/webserver/static_files.h"

namespace trevanik::webserver::detail {
// The console is not compiled into this program.
const EmbeddedEntry kEmbeddedEntries[] = {{"", nullptr, nullptr}};
const std::size_t kEmbeddedCount = 0;
}  // namespace trevanik::webserver::detail

namespace {

using namespace trevanik;
using namespace trevanik::webserver;

const std::string kContent = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\nsegment0.ts\n";

// Checks each answer where the server would write it.
class CheckingExchange final : public Exchange {
  public:
    void deliver(Response r) override {
        if (r.status != 206) return;
        if (r.file) {
            if (r.file->length == 0 || r.file->offset + r.file->length > kContent.size())
                std::abort();
        } else if (r.content().empty() || r.content().size() > kContent.size()) {
            std::abort();
        }
    }
    bool gone() const override { return false; }
    void onGone(std::function<void()>) override {}
    Result<std::shared_ptr<websocket::Conn>> upgrade(const websocket::ConnOptions&,
                                                     websocket::ConnEvents) override {
        return Error("no upgrade here");
    }
};

std::string folder;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-static-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    folder = pattern;
    std::ofstream(folder + "/playlist.m3u8", std::ios::binary) << kContent;
    std::atexit([] { std::filesystem::remove_all(folder); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const FileTree tree = FileTree::fromEntries({{"playlist.m3u8", kContent}});
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Request req;
    req.method = "GET";
    const auto newline = input.find('\n');
    auto path = decodeRequestPath(input.substr(0, newline));
    if (!path) return 0;
    req.path = path.value();
    input = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
    // As the router hands them on: the console's tree gets the whole path, the preview folder
    // what follows "/hls/".
    serveTree(tree, req.path, req, Responder(std::make_shared<CheckingExchange>()));
    serveFolder(folder, std::string_view(req.path).substr(1), req,
                Responder(std::make_shared<CheckingExchange>()));
    return 0;
}
