// The real trevanik in a temporary folder of its own, for tests and benchmarks that attack its
// web server: the web settings and schedule they give, its output in a file there (a flood makes
// more lines than a pipe holds unread), and clients from any loopback address.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process/child_process.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/webserver/support.h"

namespace trevanik::testing {

// A schedule document of n one-off programs, about 500 bytes each as the browsers get them.
std::string scheduleDocument(int programs);

class TrevanikProcess {
  public:
    // webSettings: more keys of "webServer" (JSON members), or empty. environment: "NAME=value"
    // entries added to or replacing the test's own, "NAME" alone removing it. settings: more keys
    // of the configuration (JSON members, e.g. "paths"), or empty.
    explicit TrevanikProcess(const std::string& webSettings, const std::string& schedule = "",
                             std::vector<std::string> environment = {},
                             const std::string& settings = "");
    ~TrevanikProcess();  // stops it when still running
    TrevanikProcess(const TrevanikProcess&) = delete;
    TrevanikProcess& operator=(const TrevanikProcess&) = delete;

    const std::filesystem::path& folder() const { return dir_.path(); }
    unsigned short port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return child_->pid(); }

    std::string output() const;
    std::size_t count(const std::string& text) const;
    // Waits until the output holds the text that many times; false at the time limit.
    bool waitFor(const std::string& text, std::size_t times = 1) const;
    // Waits until its watch on the schedule file is in place: the start's own load comes before
    // it, and a change of the file in between is not reloaded.
    bool watchesSchedule() const;

    // The status line of the answer to a GET of "/" from the address; empty when none came.
    std::string get(const std::string& from) const;
    // Waits until a GET of "/" from the address is answered 200.
    bool serves(const std::string& from) const;
    // An upgraded connection to "/ws" from the address; none when the server refused it.
    std::unique_ptr<webserver::testing::RawConn> webSocket(const std::string& from,
                                                           int receiveBuffer = 0) const;

    // Interrupts it; its exit code, or -1 when it did not end in time.
    int stop();
    // Waits for it to end by itself; its exit code, or -1 when it did not end in time.
    int waitExit();
    // Kills it outright, as a crash or an operator's kill -9 does, and waits until it is gone.
    void kill();
    // Starts it again in the same folder, with the files the last run left; the output starts
    // anew.
    void restart();

  private:
    void launch();

    TempDir dir_;
    std::vector<std::string> environment_;
    unsigned short port_;
    std::unique_ptr<ChildProcess> child_;
    bool stopped_ = false;
};

}  // namespace trevanik::testing
