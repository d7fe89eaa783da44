/*
 * Wraps another log writer and reports through a notice sink when its writes start failing and
 * when they work again. Write runs under mu_ and forwards to the wrapped file. Each failed write
 * is counted in lost_, and the first failure of an episode sends one ERROR notice. A later
 * successful write ends the episode only if roomAgain agrees; it then sends a WARN notice with the
 * lost count and resets that count. roomAgain requires a minute since the ERROR, then either a
 * minute without any failure or enough free disk space.
 */
#include "backend/logger/reporting_writer.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <utility>

namespace trevanik::logger {

namespace {

constexpr auto kQuietPeriod = std::chrono::minutes(1);

std::optional<std::uint64_t> freeBytesBeside(const std::string& path) {
    std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (dir.empty()) dir = ".";
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

ReportingWriter::ReportingWriter(std::shared_ptr<LogWriter> file, std::string path,
                                 NoticeSink notice, ReportingOptions options)
    : file_(std::move(file)),
      path_(std::move(path)),
      notice_(std::move(notice)),
      options_(std::move(options)) {
    // Starts inside an episode but sends no ERROR notice of its own.
    if (options_.failingAtStart) {
        failing_ = true;
        lost_ = 1;
        lastFailure_ = options_.now ? options_.now() : ReportingOptions::Clock::now();
        failingSince_ = lastFailure_;
    }
}

bool ReportingWriter::roomAgain(ReportingOptions::Clock::time_point now) const {
    if (now - failingSince_ < kQuietPeriod) return false;
    if (now - lastFailure_ >= kQuietPeriod) return true;
    const auto free = options_.freeBytes ? options_.freeBytes() : freeBytesBeside(path_);
    // Unknown free space counts as room. For example, 10 KB free keeps the episode open, while 64
    // KB or more ends it.
    return !free || *free >= kRoomBytes;
}

Status ReportingWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    Status st = file_->Write(bytes);
    const auto now = options_.now ? options_.now() : ReportingOptions::Clock::now();
    if (!st.ok()) {
        ++lost_;
        lastFailure_ = now;
        if (!failing_) {
            failing_ = true;
            failingSince_ = now;
            notice_(Record{GoTime::now(),
                           Level::Error,
                           "Log file writes are failing, lines are being lost",
                           {{"path", path_}, {"error", st.error()}}});
        }
    } else if (failing_ && roomAgain(now)) {
        failing_ = false;
        notice_(Record{GoTime::now(),
                       Level::Warn,
                       "Log file writes work again",
                       {{"path", path_}, {"lostLines", lost_}}});
        lost_ = 0;
    }
    return st;
}

Status ReportingWriter::Close() {
    return file_->Close();
}

}  // namespace trevanik::logger
