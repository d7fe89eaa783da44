/*
 * Reads and checks the command line. parseArguments turns the argument vector into an HLSConfig,
 * or prints the usage text. validateInput accepts an address by its scheme, or else a regular
 * file. validateOutputDirectory checks that the output folder exists, is a folder and takes a new
 * file.
 */
#include "parvolet/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string_view>

#include "parvolet/console_log.h"

namespace parvolet {

namespace {

void writeLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed after each line, so the text shows even when stdout is a pipe.
    std::fflush(stdout);
}

}  // namespace

void printUsage(const std::string& programName) {
    const std::string example = "  " + programName + " ";
    // The size must equal the number of lines: a larger array would print blank lines at the end,
    // and a smaller one does not compile.
    const std::array<std::string, 23> lines = {
        "Usage: " + programName + " [OPTIONS] <input_source> <output_directory>",
        "",
        "Options:",
        "  --no-js           Disable JavaScript injection (no cookie auto-accept)",
        "",
        "Arguments:",
        "  input_source      Video file path or stream URI",
        "  output_directory  Directory where HLS files will be generated",
        "",
        "Supported input sources:",
        "  Files:      video.mp4, video.mkv, video.webm, etc.",
        "  SRT:        srt://host:port",
        "  RTMP:       rtmp://server/app/stream",
        "  NDI:        ndi://source_name",
        "  RTSP:       rtsp://camera_ip/stream",
        "  Browser:    http://url or https://url (OBS CEF browser)",
        "",
        "Examples:",
        example + "video.mp4 /path/to/output",
        example + "srt://192.168.1.100:9000 /path/to/output",
        example + "rtmp://live.example.com/app/stream_key /path/to/output",
        example + "https://www.example.com /path/to/output",
        example + "--no-js https://www.example.com /path/to/output",
    };
    for (const auto& line : lines) writeLine(line);
}

bool isStreamUri(const std::string& input) {
    static constexpr std::array<std::string_view, 7> schemes = {
        "http://", "https://", "rtmp://", "rtmps://", "rtsp://", "srt://", "ndi://"};
    for (const auto scheme : schemes) {
        if (std::string_view(input).substr(0, scheme.size()) == scheme) return true;
    }
    return false;
}

bool validateInput(const std::string& input) {
    if (isStreamUri(input)) return true;
    // Opened without blocking: opening a FIFO for reading would wait for a writer for ever.
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ConsoleLog::error("Input file does not exist: " + input);
        return false;
    }
    struct stat status {};
    // fstat on the open descriptor checks the same file that was opened.
    const bool regular = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    ::close(fd);
    if (!regular) {
        // A FIFO, a device or a folder would block the run or fail it late.
        ConsoleLog::error("Input is neither a regular file nor a supported address: " + input);
        return false;
    }
    return true;
}

bool validateOutputDirectory(const std::string& path) {
    struct stat status {};
    // stat follows links, so a link to a folder is accepted.
    if (::stat(path.c_str(), &status) != 0) {
        ConsoleLog::error("Output directory does not exist: " + path);
        ConsoleLog::error("Please create the directory first: mkdir -p " + path);
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        ConsoleLog::error("Output path is not a directory: " + path);
        return false;
    }
    // The process id in the name keeps runs at the same time from sharing a probe file.
    const std::string probe = path + "/.write_test_" + std::to_string(::getpid());
    {
        std::ofstream file(probe, std::ios::binary | std::ios::trunc);
        if (!file.is_open()) {
            ConsoleLog::error("Output directory is not writable: " + path);
            ConsoleLog::error("Please check permissions");
            return false;
        }
    }
    // The probe is removed after its stream has closed at the end of the block above.
    std::remove(probe.c_str());
    return true;
}

std::optional<HLSConfig> parseArguments(int argc, const char* const* argv) {
    // An empty argument vector (or an empty name) still gets a usage text with a name to show.
    const bool named = argc > 0 && argv[0] != nullptr && argv[0][0] != '\0';
    const std::string programName = named ? argv[0] : "parvolet";
    if (argc < 2) {
        printUsage(programName);
        return std::nullopt;
    }
    // --no-js is recognised only as the first argument. "prog a b --no-js" has 4 arguments without
    // it and gets the usage text.
    const bool noJs = std::string_view(argv[1]) == "--no-js";
    // For example, "prog --no-js url out" gives argc 4, so the input is argv[2] and the output
    // folder argv[3].
    if (argc != (noJs ? 4 : 3)) {
        printUsage(programName);
        return std::nullopt;
    }
    HLSConfig config;
    const int first = noJs ? 2 : 1;
    config.inputUri = argv[first];
    config.outputDir = argv[first + 1];
    config.enableJavaScript = !noJs;
    return config;
}

}  // namespace parvolet
