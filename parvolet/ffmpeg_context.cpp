/*
 * Loads the five FFmpeg libraries from one folder and fills the FFmpegContext function table from
 * them by name. initialize must succeed before any table entry is used. It loads avformat,
 * avcodec, avutil, swscale and swresample in that order, each through loadLibrary, and then calls
 * loadFunctions. The deleters at the end free FFmpeg objects through the table of the context they
 * hold.
 */
#include "parvolet/ffmpeg_context.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <vector>

#include "parvolet/console_log.h"
#include "parvolet/ffmpeg_versions.h"

namespace parvolet {

namespace {

// Accepts anything stat can reach that is not a directory; stat follows links, so a dangling link
// is refused.
bool isLoadableFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

}  // namespace

FFmpegContext::~FFmpegContext() {
    if (initialized) ConsoleLog::info("FFmpegContext destroyed - unloading FFmpeg libraries");
    // Releases the libraries in the reverse of their load order, swresample first and avformat
    // last.
    swresampleLibrary.reset();
    swscaleLibrary.reset();
    avutilLibrary.reset();
    avcodecLibrary.reset();
    avformatLibrary.reset();
}

bool FFmpegContext::initialize(const std::string& ffmpegDir) {
    if (initialized) {
        ConsoleLog::warn("FFmpegContext already initialized");
        return true;
    }
    ConsoleLog::info("Initializing FFmpegContext - loading FFmpeg libraries from: " + ffmpegDir);
    const std::array<std::pair<const char*, std::unique_ptr<DynamicLibrary>*>, 5> libraries = {{
        {"avformat", &avformatLibrary},
        {"avcodec", &avcodecLibrary},
        {"avutil", &avutilLibrary},
        {"swscale", &swscaleLibrary},
        {"swresample", &swresampleLibrary},
    }};
    // A failure here keeps the libraries loaded so far and leaves initialized false, so a later
    // call starts over and replaces them.
    for (const auto& [name, owner] : libraries) {
        *owner = loadLibrary(ffmpegDir, name);
        if (!*owner) {
            ConsoleLog::error(std::string("Failed to load ") + name + " library");
            return false;
        }
    }
    ConsoleLog::info("All FFmpeg libraries loaded successfully");
    if (!loadFunctions()) {
        ConsoleLog::error("Failed to load FFmpeg function symbols");
        return false;
    }
    initialized = true;
    ConsoleLog::info("FFmpegContext initialized successfully");
    return true;
}

std::unique_ptr<DynamicLibrary> FFmpegContext::loadLibrary(const std::string& dir,
                                                           const std::string& baseName) {
    const int major = builtMajor(baseName);
    // The candidates, in order, are the plain name, then the name with the built major, then any
    // other versioned name listed in the folder that is not already among them.
    std::vector<std::string> candidates = {
        dir + "/" + platform::dynlib::plainName(baseName),
        dir + "/" + platform::dynlib::versionedName(baseName, major),
    };
    for (const auto& name : platform::dynlib::listVersioned(dir, baseName)) {
        std::string path = dir + "/" + name;
        if (std::find(candidates.begin(), candidates.end(), path) == candidates.end()) {
            candidates.push_back(std::move(path));
        }
    }
    for (const auto& path : candidates) {
        if (!isLoadableFile(path)) continue;
        // Every candidate, the plain name included, must report the built major; a file of another
        // major is skipped with a warning and never loaded.
        if (platform::dynlib::majorVersion(path) != major) {
            ConsoleLog::warn("Skipping " + path + ": not the " + baseName + " major " +
                             std::to_string(major) + " this program was built against");
            continue;
        }
        ConsoleLog::info("Trying to load: " + path);
        auto library = std::make_unique<DynamicLibrary>(path);
        // The first candidate that loads wins; a failed load moves on to the next candidate.
        if (library->load()) {
            ConsoleLog::info("Successfully loaded: " + path);
            return library;
        }
        ConsoleLog::warn("Failed to load: " + path);
    }
    ConsoleLog::error("Could not find any valid library for: " + baseName);
    return nullptr;
}

bool FFmpegContext::loadFunctions() {
// Each entry expands to a lookup cast to the pointer type of the header's own declaration. The
// first missing symbol stops the fill, which leaves the later members null.
#define PARVOLET_LOAD_MEMBER(library, name)                         \
    name = library##Library->getFunction<decltype(&::name)>(#name); \
    if (name == nullptr) {                                          \
        ConsoleLog::error("Failed to load function: " #name);       \
        return false;                                               \
    }
    PARVOLET_FFMPEG_FUNCTIONS(PARVOLET_LOAD_MEMBER)
#undef PARVOLET_LOAD_MEMBER
    return true;
}

void AVFormatContextDeleter::operator()(AVFormatContext* object) const {
    if (object != nullptr && context) context->avformat_free_context(object);
}

void AVCodecContextDeleter::operator()(AVCodecContext* object) const {
    // The free functions that take a pointer's address clear only the deleter's local copy.
    if (object != nullptr && context) context->avcodec_free_context(&object);
}

void AVFrameDeleter::operator()(AVFrame* object) const {
    if (object != nullptr && context) context->av_frame_free(&object);
}

void AVPacketDeleter::operator()(AVPacket* object) const {
    if (object != nullptr && context) context->av_packet_free(&object);
}

void SwsContextDeleter::operator()(SwsContext* object) const {
    if (object != nullptr && context) context->sws_freeContext(object);
}

void BSFContextDeleter::operator()(AVBSFContext* object) const {
    if (object != nullptr && context) context->av_bsf_free(&object);
}

void SwrContextDeleter::operator()(SwrContext* object) const {
    if (object != nullptr && context) context->swr_free(&object);
}

}  // namespace parvolet
