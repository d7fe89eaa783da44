/*
 * Tests loading FFmpeg's functions into an FFmpegContext from folders the fixture fills with this
 * machine's libraries, symlinks under versioned names, a library named for another major, a file
 * that is not a shared object, and a real file that exports none of the functions. Each test
 * captures stdout and stderr and compares the logged lines, so the wording and order of the
 * messages are part of what is checked. DynamicLibrary lookups are tested too, as are the object
 * holders' deleters, which keep the context alive until the last holder goes.
 */
#include "parvolet/ffmpeg_context.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "test_support.h"

namespace parvolet {
namespace {

namespace fs = std::filesystem;
using test::captureOutput;

// The text after the time stamp and level of each line.
std::vector<std::string> messages(const std::string& text) {
    // Each line is taken to start with a 30-character time stamp and level; a shorter line makes
    // substr throw std::out_of_range.
    std::vector<std::string> result;
    for (const auto& line : test::lines(text)) result.push_back(line.substr(30));
    return result;
}

TEST(FFmpegContext, LoadsEveryFunctionFromThisMachinesFFmpeg) {
    auto context = std::make_shared<FFmpegContext>();
    bool loaded = false;
    const auto captured =
        captureOutput([&] { loaded = context->initialize(test::systemFFmpegDir); });
    ASSERT_TRUE(loaded) << captured.err;
    EXPECT_TRUE(context->initialized);
    // The count is pinned here, so adding or dropping a function in the list means changing this
    // number too.
    EXPECT_EQ(FFmpegContext::functionCount, 76);
// Expanded once per listed function, naming the function when its pointer is null.
#define PARVOLET_EXPECT_LOADED(library, name) EXPECT_NE(context->name, nullptr) << #name;
    PARVOLET_FFMPEG_FUNCTIONS(PARVOLET_EXPECT_LOADED)
#undef PARVOLET_EXPECT_LOADED
    EXPECT_NE(captured.out.find("FFmpegContext initialized successfully"), std::string::npos);
    // The table calls into the real library.
    EXPECT_EQ(std::string(context->av_version_info()).substr(0, 2), "5.");

    // Once initialized, the context ignores the path and returns true, logging one line.
    const auto again = captureOutput([&] { loaded = context->initialize("/nonexistent"); });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(messages(again.out), std::vector<std::string>{"FFmpegContext already initialized"});
}

TEST(FFmpegContext, VersionedNamesAreTriedAfterThePlainOne) {
    test::TempDir dir;
    // Only the versioned names exist in the folder, so loading can succeed only through them.
    test::linkAllRealLibraries(dir.path());
    FFmpegContext context;
    bool loaded = false;
    const auto captured = captureOutput([&] { loaded = context.initialize(dir.path()); });
    ASSERT_TRUE(loaded) << captured.err;
    const auto out = messages(captured.out);
    ASSERT_GE(out.size(), 2u);
    // out[1], the second message, must be the attempt at the versioned name.
    EXPECT_EQ(out[1], "Trying to load: " + dir.file(test::builtName("avformat")));
}

TEST(FFmpegContext, OtherMajorsAreNeverLoaded) {
    test::TempDir dir;
    // A loadable library under another major's name: its structures would not match ours.
    const std::string newer =
        dir.file("libavformat.so." + std::to_string(builtMajor("avformat") + 1));
    fs::copy_file(test::systemFFmpegDir + "/" + test::builtName("avformat"), newer);
    FFmpegContext context;
    bool loaded = true;
    const auto captured = captureOutput([&] { loaded = context.initialize(dir.path()); });
    EXPECT_FALSE(loaded);
    // The other major is skipped by its name before any attempt to load it, with one warning, and
    // discovery for avformat then fails.
    EXPECT_EQ(captured.out.find("Trying to load: "), std::string::npos);
    EXPECT_EQ(test::countLines(captured.out, "[WARN ] Skipping " + newer), 1) << captured.out;
    EXPECT_EQ(test::countLines(captured.err, "Could not find any valid library for: avformat"), 1);
}

TEST(FFmpegContext, UnloadableFileGivesWayAndThenFails) {
    test::TempDir dir;
    const std::string broken = dir.file(test::builtName("avformat"));
    // The file has the right name but holds text, so loading fails; the warning goes to stdout and
    // the three errors to stderr, in this order.
    test::writeFile(broken, "not a shared object");
    FFmpegContext context;
    bool loaded = true;
    const auto captured = captureOutput([&] { loaded = context.initialize(dir.path()); });
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(context.initialized);
    const std::vector<std::string> errors = {
        "Failed to load library: " + broken,
        "Could not find any valid library for: avformat",
        "Failed to load avformat library",
    };
    EXPECT_EQ(messages(captured.err), errors);
    EXPECT_EQ(test::countLines(captured.out, "[WARN ] Failed to load: " + broken), 1);
}

TEST(FFmpegContext, MissingFunctionFailsStartUpNamingIt) {
    test::TempDir dir;
    // Four real libraries, so loading gets as far as swresample and its functions.
    for (const char* base : {"avformat", "avcodec", "avutil", "swscale"}) {
        test::linkRealLibrary(dir.path(), base, test::builtName(base));
    }
    // A real file of the right name and major that exports none of the functions.
    const std::string fake = dir.file(test::builtName("swresample"));
    fs::copy_file(PARVOLET_FAKE_LIBRARY, fake);
    auto context = std::make_unique<FFmpegContext>();
    bool loaded = true;
    const auto captured = captureOutput([&] { loaded = context->initialize(dir.path()); });
    EXPECT_FALSE(loaded);
    // A context whose loading failed says nothing when it goes.
    const auto destroyed = captureOutput([&] { context.reset(); });
    EXPECT_TRUE(destroyed.out.empty() && destroyed.err.empty());
    const auto errors = messages(captured.err);
    ASSERT_EQ(errors.size(), 3u) << captured.err;
    // rfind at 0 tests for a prefix; the rest of the line is the loader's own error text, which
    // holds "undefined symbol".
    EXPECT_EQ(errors[0].rfind("Failed to load function 'swr_alloc' from '" + fake + "': ", 0), 0u)
        << errors[0];
    EXPECT_NE(errors[0].find("undefined symbol"), std::string::npos) << errors[0];
    // Only swr_alloc is named, in three lines in all, so loading stops at the first missing
    // function.
    EXPECT_EQ(errors[1], "Failed to load function: swr_alloc");
    EXPECT_EQ(errors[2], "Failed to load FFmpeg function symbols");
}

TEST(DynamicLibrary, LookupsReportEachFailure) {
    DynamicLibrary missing("/nonexistent/libnothing.so");
    auto captured = captureOutput([&] {
        EXPECT_FALSE(missing.load());
        EXPECT_EQ(missing.getFunction<void (*)()>("f"), nullptr);
    });
    const std::vector<std::string> notLoaded = {
        "Failed to load library: /nonexistent/libnothing.so",
        "Cannot get function 'f': Library '/nonexistent/libnothing.so' not loaded",
    };
    EXPECT_EQ(messages(captured.err), notLoaded);

    DynamicLibrary real(test::systemFFmpegDir + "/" + test::builtName("avutil"));
    captured = captureOutput([&] {
        ASSERT_TRUE(real.load());
        EXPECT_NE(real.getFunction<const char* (*)()>("av_version_info"), nullptr);
        // Failed lookups are not remembered: two identical ones log two lines.
        EXPECT_EQ(real.getFunction<void (*)()>("no_such_function"), nullptr);
        EXPECT_EQ(real.getFunction<void (*)()>("no_such_function"), nullptr);
    });
    EXPECT_EQ(test::countLines(captured.err, "Failed to load function 'no_such_function' from '" +
                                                 real.getPath() + "': "),
              2);
}

TEST(ObjectHolders, FreeThroughTheTableAndKeepItAlive) {
    // Shared because each holder's deleter keeps its own reference to the table.
    auto context = std::make_shared<FFmpegContext>();
    captureOutput([&] { ASSERT_TRUE(context->initialize(test::systemFFmpegDir)); });
    const std::weak_ptr<FFmpegContext> watch = context;
    AVFramePtr frame(context->av_frame_alloc(), AVFrameDeleter{context});
    AVCodecContextPtr codec(context->avcodec_alloc_context3(nullptr),
                            AVCodecContextDeleter{context});
    ASSERT_TRUE(frame && codec);
    // From here on, only the holders keep the context alive.
    context.reset();
    EXPECT_FALSE(watch.expired());
    // Freeing the frame still leaves the codec holder, so the context lives on.
    frame = AVFramePtr(nullptr, AVFrameDeleter{});
    EXPECT_FALSE(watch.expired());
    // The last holder frees its object, then lets the table (and the libraries) go.
    const auto captured =
        captureOutput([&] { codec = AVCodecContextPtr(nullptr, AVCodecContextDeleter{}); });
    // The codec holder was the last one, so releasing it destroyed the context.
    EXPECT_TRUE(watch.expired());
    EXPECT_NE(captured.out.find("FFmpegContext destroyed - unloading FFmpeg libraries"),
              std::string::npos);
    // An empty holder, or one without a table, calls nothing.
    AVFrameDeleter{}(reinterpret_cast<AVFrame*>(0x1));
    SwsContextDeleter{}(nullptr);
}

}  // namespace
}  // namespace parvolet
