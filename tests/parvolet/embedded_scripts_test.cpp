// The scripts compiled into the program are their source files to the byte: the browser receives
// exactly what the .js files say, with nothing cut, added or left over from an older build.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "parvolet/browser/chromium/tab_audio_script.h"
#include "parvolet/browser/injected_scripts.h"

namespace parvolet {
namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedScripts, AreTheirSourceFilesByteForByte) {
    struct Case {
        const char* file;
        const std::string& embedded;
    };
    const Case cases[] = {
        {"browser/cookie_consent.js", browser::cookieConsentScript()},
        {"browser/chromium/tab_audio.js", browser::chromium::tabAudioScript()},
    };
    for (const auto& c : cases) {
        const std::string source = fileText(std::string(PARVOLET_SOURCE_DIR) + "/" + c.file);
        ASSERT_FALSE(source.empty()) << c.file;
        EXPECT_EQ(c.embedded.size(), source.size()) << c.file;
        EXPECT_TRUE(c.embedded == source) << c.file;
    }
}

}  // namespace
}  // namespace parvolet
