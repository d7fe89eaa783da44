// The real trevanik with its status window on an X server of its own (Xvfb): when that server goes
// away while a web page preview runs, the program ends in order, as when its window is closed,
// and leaves nothing of the preview behind; closing the window still ends it as before.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/main/main_lines.h"
#include "tests/main/trevanik_process.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;

// An X server of its own on a display number that was free; none when Xvfb cannot start.
struct XServer {
    std::unique_ptr<ChildProcess> process;
    std::string display;  // ":N"

    static std::unique_ptr<XServer> start() {
        ChildOptions options;
        // Xvfb writes the number it took to standard output once it listens.
        options.argv = {"Xvfb", "-displayfd",  "1",         "-screen",
                        "0",    "1024x768x24", "-nolisten", "tcp"};
        options.out = ChildOutput::capture();
        options.err = ChildOutput::null();
        auto child = ChildProcess::start(options);
        if (!child) return nullptr;
        auto x = std::make_unique<XServer>();
        x->process = std::move(child.value());
        const bool listening = x->process->readUntil(
            [&] { return x->process->out().find('\n') != std::string::npos; }, 20s);
        if (!listening) return nullptr;
        x->display = ":" + x->process->out().substr(0, x->process->out().find('\n'));
        return x;
    }
};

// The test's live descendants, whoever their parent is now: the test is their subreaper, so a
// preview process that loses its parent comes to it and stays in view.
std::vector<std::pair<pid_t, std::string>> liveDescendantProcesses() {
    std::map<pid_t, std::vector<std::pair<pid_t, std::string>>> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        std::getline(std::ifstream(entry.path() / "stat"), stat);
        // The name is in parentheses and may hold any character; state and parent follow it.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        const char state = stat[close + 2];
        const pid_t parent = std::atoi(stat.c_str() + close + 4);
        if (state == 'Z' || state == 'X') continue;
        children[parent].emplace_back(std::stoi(name),
                                      stat.substr(stat.find('('), close - stat.find('(') + 1));
    }
    std::vector<std::pair<pid_t, std::string>> found;
    std::vector<pid_t> todo{::getpid()};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        for (const auto& process : children[pid]) {
            found.push_back(process);
            todo.push_back(process.first);
        }
    }
    return found;
}

// "pid (name)" of each.
std::vector<std::string> liveDescendants() {
    std::vector<std::string> found;
    for (const auto& [pid, name] : liveDescendantProcesses()) {
        found.push_back(std::to_string(pid) + " " + name);
    }
    return found;
}

// Makes the test the subreaper of what it starts, and kills whatever of it a failed test leaves.
struct Subreaper {
    Subreaper() {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("no subreaper");
    }
    ~Subreaper() {
        for (const auto& process : liveDescendantProcesses()) ::kill(process.first, SIGKILL);
    }
};

bool chromiumInstalled() {
    const char* program = std::getenv("PARVOLET_CHROMIUM");
    return ::access(program && *program ? program : "/usr/bin/chromium", X_OK) == 0;
}

template <class T>
using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

// Asks each top-level window titled `title` to close, as a window manager's close button does;
// whether there was one.
bool askToClose(const std::string& display, const std::string& title) {
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> c(
        xcb_connect(display.c_str(), nullptr), xcb_disconnect);
    if (xcb_connection_has_error(c.get())) return false;
    const auto atom = [&](std::string_view name) {
        XcbReply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(
                c.get(),
                xcb_intern_atom(c.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()),
                nullptr),
            std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    };
    const xcb_atom_t protocols = atom("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
    XcbReply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c.get(), xcb_query_tree(c.get(), root), nullptr), std::free);
    if (!tree) return false;
    bool asked = false;
    const xcb_window_t* windows = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        XcbReply<xcb_get_property_reply_t> name(
            xcb_get_property_reply(c.get(),
                                   xcb_get_property(c.get(), 0, windows[i], XCB_ATOM_WM_NAME,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                                   nullptr),
            std::free);
        if (!name || std::string_view(static_cast<const char*>(xcb_get_property_value(name.get())),
                                      static_cast<std::size_t>(
                                          xcb_get_property_value_length(name.get()))) != title) {
            continue;
        }
        xcb_client_message_event_t close{};
        close.response_type = XCB_CLIENT_MESSAGE;
        close.format = 32;
        close.window = windows[i];
        close.type = protocols;
        close.data.data32[0] = deleteWindow;
        close.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c.get(), 0, windows[i], XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&close));
        asked = true;
    }
    xcb_flush(c.get());
    return asked;
}

// The main component's lines from the start of the shutdown sequence on.
std::vector<std::string> shutdownLines(const std::string& output) {
    std::vector<std::string> lines = mainLines(output);
    lines.erase(lines.begin(), std::find(lines.begin(), lines.end(), kShutdownLines.front()));
    return lines;
}

// The window's own ERROR lines.
std::vector<std::string> windowErrors(const std::string& output) {
    std::vector<std::string> lines;
    static const std::regex line(R"(\[[0-9:]{8}\] ERROR \[gui\]: ([^\n]*))");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
        lines.push_back((*it)[1]);
    }
    return lines;
}

// trevanik with its status window on an X server of the test's own.
class OnDisplay : public ::testing::Test {
  protected:
    void SetUp() override {
        x = XServer::start();
        if (!x) GTEST_SKIP() << "Xvfb does not start here";
        // An empty setting counts as none: the window goes to the X server.
        trevanik = std::make_unique<TrevanikProcess>(
            "", "",
            std::vector<std::string>{"DISPLAY=" + x->display,
                                     "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY="},
            R"("paths": {"logFile": "trevanik.log"})");
        ASSERT_TRUE(trevanik->waitFor("Showing the window and starting the GUI event loop."))
            << trevanik->output();
        ASSERT_EQ(trevanik->count("offscreen platform"), 0u) << trevanik->output();
        ASSERT_TRUE(trevanik->serves("127.0.0.1")) << trevanik->output();
    }

    Subreaper subreaper;
    std::unique_ptr<XServer> x;
    std::unique_ptr<TrevanikProcess> trevanik;
};

TEST_F(OnDisplay, LosingTheDisplayEndsTheProgramInOrderAndStopsEveryPreview) {
    if (!chromiumInstalled()) GTEST_SKIP() << "no Chromium";
    // A page that keeps painting, served over HTTP by trevanik itself from its preview folder.
    std::ofstream(trevanik->folder() / "hls" / "page.html")
        << "<!doctype html><html><body style='margin:0;background:#123'>"
           "<div style='width:200px;height:200px;background:#fc0;"
           "animation:spin 2s linear infinite'></div>"
           "<style>@keyframes spin{to{transform:rotate(360deg)}}</style></body></html>";
    auto browser = webserver::testing::WsClient::connect(trevanik->port());
    ASSERT_TRUE(browser);
    browser->send(R"({"action":"startPreview","payload":{"inputKind":"browser_source","uri":")" +
                  ("http://" + trevanik->host() + "/hls/page.html") + R"(","inputSettings":{}}})");
    // The display goes once the preview's segmenter and its browser run. Not at "previewReady":
    // on two busy cores the page's first segment may take longer than the 30 s that trevanik
    // gives it, and the preview would then have ended with an error before the display went.
    const auto runs = [](const std::vector<std::string>& processes, const std::string& name) {
        return std::any_of(processes.begin(), processes.end(),
                           [&](const std::string& p) { return p.ends_with(" (" + name + ")"); });
    };
    std::vector<std::string> running;
    ASSERT_TRUE(pollUntil(
        [&] {
            running = liveDescendants();
            return runs(running, "parvolet") && runs(running, "chromium");
        },
        60s, "a preview's parvolet with its Chromium"))
        << ::testing::PrintToString(running) << trevanik->output();

    x->process->signal(SIGKILL);
    // An end the operator did not ask for.
    EXPECT_EQ(trevanik->waitExit(), 1) << trevanik->output();
    const std::string output = trevanik->output();
    EXPECT_THAT(windowErrors(output),
                ::testing::ElementsAre(::testing::StartsWith("Lost the display " + x->display +
                                                             " (The X11 connection broke")));
    EXPECT_LT(output.find("ERROR [gui]: Lost the display"), output.find(kShutdownLines.front()));
    // The log file tells why the program ended, before its shutdown lines.
    std::stringstream file;
    file << std::ifstream(trevanik->folder() / "trevanik.log").rdbuf();
    const std::string logged = file.str();
    const std::regex lostLine(
        R"(\[ERROR\] Lost the display )" + x->display +
        R"( \(The X11 connection broke[^\n]*\), stopping GUI\. module=gui\n)");
    std::smatch lost;
    ASSERT_TRUE(std::regex_search(logged, lost, lostLine)) << logged;
    EXPECT_LT(lost.position(), logged.find("GUI closed. Beginning graceful shutdown sequence."))
        << logged;
    EXPECT_THAT(shutdownLines(output), ::testing::ElementsAreArray(kShutdownLines)) << output;
    EXPECT_THAT(output, ::testing::HasSubstr("Preview manager shutdown complete"));
    EXPECT_FALSE(std::filesystem::exists(trevanik->folder() / "hls"));
    std::vector<std::string> left;
    EXPECT_TRUE(pollFor([&] { return (left = liveDescendants()).empty(); }, 5s))
        << ::testing::PrintToString(left);
}

TEST_F(OnDisplay, ClosingTheWindowStillEndsTheProgramInOrderWithCodeZero) {
    // The window exists once it is shown, a moment after the line above.
    ASSERT_TRUE(pollFor([&] { return askToClose(x->display, "Trevanik"); }, 20s));
    EXPECT_EQ(trevanik->waitExit(), 0) << trevanik->output();
    const std::string output = trevanik->output();
    EXPECT_THAT(output, ::testing::HasSubstr("INFO [gui]: Window close event detected"));
    EXPECT_THAT(windowErrors(output), ::testing::IsEmpty());
    EXPECT_THAT(shutdownLines(output), ::testing::ElementsAreArray(kShutdownLines)) << output;
}

}  // namespace
}  // namespace trevanik::testing
