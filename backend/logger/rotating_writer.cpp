#include "backend/logger/rotating_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace trevanik::logger {

namespace {

class DiscardWriter : public LogWriter {
public:
    Status Write(std::string_view) override { return {}; }
    Status Close() override { return {}; }
};

// Appends to the file; rotation is added on top of this.
class RotatingWriter : public LogWriter {
public:
    RotatingWriter(std::string path, RotationSettings settings)
        : path_(std::move(path)), settings_(settings) {}
    ~RotatingWriter() override { (void)Close(); }

    Status Write(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        if (fd_ < 0) {
            std::error_code ec;
            auto parent = std::filesystem::path(path_).parent_path();
            if (!parent.empty()) std::filesystem::create_directories(parent, ec);
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd_ < 0) return Error("open " + path_ + ": " + std::strerror(errno));
        }
        const char* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
            ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return Error("write " + path_ + ": " + std::strerror(errno));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    Status Close() override {
        std::lock_guard lock(mu_);
        if (fd_ < 0) return {};
        int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) return Error("close " + path_ + ": " + std::strerror(errno));
        return {};
    }

private:
    std::mutex mu_;
    std::string path_;
    RotationSettings settings_;
    int fd_ = -1;
};

}  // namespace

std::shared_ptr<LogWriter> newRotatingWriter(const std::string& path, RotationSettings settings) {
    return std::make_shared<RotatingWriter>(path, settings);
}

std::shared_ptr<LogWriter> newDiscardWriter() { return std::make_shared<DiscardWriter>(); }

}  // namespace trevanik::logger
