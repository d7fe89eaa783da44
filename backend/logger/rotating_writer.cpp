/*
 * Writes log lines to one file through a raw descriptor. When the next write would pass maxBytes,
 * it renames the file to a time-stamped backup and opens a fresh one. Write holds mu_ across
 * opening, rotating, writing and cutting back a partial write. Each opening and each rotation
 * calls requestMill, which starts a single background thread on first use and marks a pass as
 * pending. That thread runs millOnce, which scans the folder for backups sharing the file's stem
 * and extension, deletes those over the count or age limits and gzips the rest. The destructor
 * stops and joins the thread before closing the file.
 */
#include "backend/logger/rotating_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/os_error.h"

namespace trevanik::logger {

namespace fs = std::filesystem;

namespace {

class DiscardWriter : public LogWriter {
  public:
    Status Write(std::string_view) override { return {}; }
    Status Close() override { return {}; }
};

// Adds the bytes written to `written`, also when a later part fails.
Status writeAll(int fd, std::string_view bytes, std::uint64_t& written) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped, and EINTR
    // simply retries.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write");
        }
        // Bytes are counted before any later failure, so that takeBack knows how much to cut off
        // the file's end.
        written += static_cast<std::uint64_t>(n);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// File name split as "<stem><ext>", the extension with its dot ("app.log" -> "app", ".log").
struct NameParts {
    std::string stem, ext;
};

NameParts splitName(const std::string& filename) {
    // Splits at the last dot, so "app.tar.log" gives "app.tar" and ".log", and a name with no dot
    // keeps an empty extension.
    std::size_t dot = filename.rfind('.');
    if (dot == std::string::npos) return {filename, ""};
    return {filename.substr(0, dot), filename.substr(dot)};
}

constexpr std::size_t kStampLength = 23;  // 2006-01-02T15-04-05.000

std::string stampText(const CivilTime& c) {
    // All fields are fixed width and ordered from year down to milliseconds, which makes text
    // order match time order. Milliseconds are nsec divided by one million, so 123456789 ns
    // becomes "123".
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day,
                       c.hour, c.minute, c.second, c.nsec / 1'000'000);
}

// A stamp as backupName writes it; comparing such texts compares the times they name.
bool validStamp(std::string_view s) {
    // Positions marked 'd' must be digits, and every other position must equal the pattern's
    // character exactly.
    constexpr std::string_view pattern = "dddd-dd-ddTdd-dd-dd.ddd";
    if (s.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool digit = s[i] >= '0' && s[i] <= '9';
        if (pattern[i] == 'd' ? !digit : s[i] != pattern[i]) return false;
    }
    // num reads the two-digit field starting at pos. The day is only bounded to 1 to 31, whatever
    // the month, and the year is not checked.
    auto num = [&](std::size_t pos) { return (s[pos] - '0') * 10 + (s[pos + 1] - '0'); };
    int month = num(5), day = num(8), hour = num(11), minute = num(14), second = num(17);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 &&
           second < 60;
}

// gzip-compresses src into dst and removes src; on failure removes the partial dst instead.
void compressFile(const fs::path& src, const fs::path& dst) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    struct stat st {};
    // The archive keeps the source's permission bits, or 0600 when fstat fails.
    mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0600;
    int out = ::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
    // gzclose later closes out together with gz, so out is closed by hand only when gzdopen fails.
    gzFile gz = out < 0 ? nullptr : gzdopen(out, "wb");
    if (gz == nullptr) {
        if (out >= 0) ::close(out);
        ::close(in);
        return;
    }
    bool ok = true;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file (0) is success, and a read error ends the copy as a failure.
            ok = n == 0;
            break;
        }
        if (gzwrite(gz, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
            ok = false;
            break;
        }
    }
    // gzclose writes the gzip trailer, so a failure there also makes the archive unusable and it
    // is removed.
    ok = gzclose(gz) == Z_OK && ok;
    ::close(in);
    std::error_code ec;
    if (ok) {
        // The source is deleted only after a complete archive exists, so a failure leaves the
        // uncompressed backup in place.
        fs::remove(src, ec);
    } else {
        fs::remove(dst, ec);
    }
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, RotationSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

// The stop flag is set under millMu_ so that millLoop's wait sees it. The join waits for any
// running millOnce to finish before the file is closed.
RotatingWriter::~RotatingWriter() {
    {
        std::lock_guard lock(millMu_);
        millStop_ = true;
    }
    millCv_.notify_all();
    if (millThread_.joinable()) millThread_.join();
    (void)Close();
}

Status RotatingWriter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    const std::uint64_t writeLen = bytes.size();
    // A line longer than maxBytes would not fit even in a new file, so it is refused before
    // anything is opened. A line of exactly maxBytes is accepted.
    if (writeLen > settings_.maxBytes) {
        return Error(fmt::format("write length {} exceeds maximum file size {}", writeLen,
                                 settings_.maxBytes));
    }
    if (fd_ < 0) {
        if (Status st = openExistingOrNew(writeLen); !st.ok()) return st;
        // Only once open: a file that cannot be opened (a full disk at start) is tried again at
        // every line, which must not set the backups' scan going each time.
        requestMill();
    }
    // With maxBytes 100, size_ 95 and a 10-byte write, 105 > 100, so the file rotates first and
    // the line starts the new file at size 0.
    if (size_ + writeLen > settings_.maxBytes) {
        if (Status st = rotate(); !st.ok()) return st;
    }
    std::uint64_t written = 0;
    Status st = writeAll(fd_, bytes, written);
    size_ += written;
    // Only partial writes are taken back. When nothing was written, the file is already as it was.
    if (!st.ok() && written > 0) takeBack(written);
    return st;
}

// A write that got only part way (a full disk) is cut off the file's end again, so that the next
// write does not join it: what is written is whole or not there at all.
void RotatingWriter::takeBack(std::uint64_t written) {
    // With O_APPEND, the file's end is where this write's bytes stopped. If the file is shorter
    // than written, it changed under the writer and is left as is.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0 || static_cast<std::uint64_t>(end) < written) return;
    const off_t start = end - static_cast<off_t>(written);
    // If ftruncate fails, size_ keeps counting the partial bytes.
    if (::ftruncate(fd_, start) == 0) size_ = static_cast<std::uint64_t>(start);
}

Status RotatingWriter::Close() {
    std::lock_guard lock(mu_);
    // A second Close is a no-op. fd_ becomes -1 even when close fails, so the descriptor is never
    // closed twice, and the next Write reopens the file.
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return osError("close " + path_);
    return {};
}

void RotatingWriter::waitForMill() {
    std::unique_lock lock(millMu_);
    // millLoop notifies after every pass. If no pass was ever requested, both flags are false and
    // this returns at once.
    millCv_.wait(lock, [this] { return !millPending_ && !millRunning_; });
}

Status RotatingWriter::openExistingOrNew(std::uint64_t writeLen) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // A missing file is simply created. Any other stat error is returned.
        if (errno == ENOENT) return openNew();
        return osError("error getting log file info");
    }
    // Never set a folder aside as if it were an old log file.
    if (S_ISDIR(st.st_mode)) return Error("open " + path_ + ": is a directory");
    // An existing file is rotated when this write would bring it to maxBytes or beyond. For
    // example, 95 bytes plus a 5-byte write against a limit of 100 rotates here.
    if (static_cast<std::uint64_t>(st.st_size) + writeLen >= settings_.maxBytes) return rotate();
    fd_ = ::open(path_.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) return openNew();  // an unusable old file is set aside as a backup
    size_ = static_cast<std::uint64_t>(st.st_size);
    return {};
}

Status RotatingWriter::openNew() {
    fs::path dir = fs::path(path_).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        // create_directories succeeds when the folders already exist.
        fs::create_directories(dir, ec);
        if (ec) return Error("can't make directories for new logfile: " + ec.message());
    }
    mode_t mode = 0600;
    struct stat st {};
    // Only a regular file is renamed aside. The new file takes over its permission bits, otherwise
    // it is created with 0600.
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 07777;
        std::string backup = backupName(settings_.now());
        if (::rename(path_.c_str(), backup.c_str()) != 0) return osError("can't rename log file");
    }
    fd_ = ::open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
    if (fd_ < 0) return osError("can't open new logfile");
    size_ = 0;
    return {};
}

// The old descriptor is closed without checking the result. requestMill runs whatever openNew
// returned, since a backup may have been made before the open failed.
Status RotatingWriter::rotate() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    Status st = openNew();
    requestMill();
    return st;
}

std::string RotatingWriter::stampOf(const GoTime& t) const {
    // With localTimeNames set, names use local civil time. Otherwise they use the civil time of a
    // GoTime rebuilt from the same seconds and nanoseconds.
    return stampText(settings_.localTimeNames ? t.local().civil()
                                              : GoTime(t.unixSec(), t.nsec(), 0).civil());
}

std::string RotatingWriter::backupName(const GoTime& t) const {
    fs::path p(path_);
    NameParts parts = splitName(p.filename().string());
    // Two rotations within one millisecond would otherwise overwrite the older backup.
    for (GoTime stamp = t;; stamp = stamp.add(std::chrono::milliseconds(1))) {
        fs::path candidate = p.parent_path() / (parts.stem + "-" + stampOf(stamp) + parts.ext);
        std::error_code ec;
        if (!fs::exists(candidate, ec) && !fs::exists(candidate.string() + ".gz", ec)) {
            return candidate.string();
        }
    }
}

void RotatingWriter::requestMill() {
    std::lock_guard lock(millMu_);
    millPending_ = true;
    // The thread starts on the first request only. It stays joinable until the destructor joins
    // it.
    if (!millThread_.joinable()) millThread_ = std::thread([this] { millLoop(); });
    millCv_.notify_all();
}

void RotatingWriter::millLoop() {
    std::unique_lock lock(millMu_);
    for (;;) {
        millCv_.wait(lock, [this] { return millPending_ || millStop_; });
        if (millStop_) return;
        // pending is cleared before the pass runs, so a request that arrives during millOnce
        // causes one more pass.
        millPending_ = false;
        millRunning_ = true;
        // millMu_ is released during the scan, so requestMill, which Write calls under mu_, never
        // waits for pruning or compression.
        lock.unlock();
        try {
            millOnce();
        } catch (...) {
            // Pruning is best effort; a failure leaves extra backups behind, never fewer lines.
        }
        lock.lock();
        millRunning_ = false;
        millCv_.notify_all();
    }
}

void RotatingWriter::millOnce() {
    fs::path p(path_);
    // A bare file name is scanned in the current directory.
    fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    NameParts parts = splitName(p.filename().string());
    const std::string prefix = parts.stem + "-";

    struct Backup {
        fs::path path;
        std::string plainName;  // without ".gz"
        std::string stamp;      // sorts like the times it names
        bool compressed;
    };
    std::vector<Backup> backups;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string name = it->path().filename().string();
        bool compressed = name.ends_with(parts.ext + ".gz");
        std::string plain = compressed ? name.substr(0, name.size() - 3) : name;
        // The exact length excludes names that share the prefix but have other text between prefix
        // and extension.
        if (!plain.starts_with(prefix) || !plain.ends_with(parts.ext) ||
            plain.size() != prefix.size() + kStampLength + parts.ext.size()) {
            continue;
        }
        std::string stamp = plain.substr(prefix.size(), kStampLength);
        if (!validStamp(stamp)) continue;
        backups.push_back({it->path(), plain, std::move(stamp), compressed});
    }
    // Sorted newest first, so the count limit below keeps the most recent backups.
    std::sort(backups.begin(), backups.end(),
              [](const Backup& a, const Backup& b) { return a.stamp > b.stamp; });

    std::vector<Backup> kept;
    // For example, with maxBackups 3 and names A.gz, A, B, C, D from newest to oldest, A and A.gz
    // count as 1, B as 2, C as 3, and D as 4, so D is removed.
    std::set<std::string> preserved;  // a backup and its compressed form count once
    const std::string cutoff =
        stampOf(settings_.now().add(-std::chrono::duration_cast<Duration>(settings_.maxAge)));
    for (auto& b : backups) {
        preserved.insert(b.plainName);
        bool tooMany = settings_.maxBackups > 0 &&
                       preserved.size() > static_cast<std::size_t>(settings_.maxBackups);
        // Only backups strictly older than the cutoff are removed. A maxAge of 0 turns the age
        // check off, just as maxBackups 0 turns off the count check.
        bool tooOld = settings_.maxAge.count() > 0 && b.stamp < cutoff;
        if (tooMany || tooOld) {
            fs::remove(b.path, ec);
        } else {
            kept.push_back(std::move(b));
        }
    }
    if (!settings_.compress) return;
    for (const auto& b : kept) {
        // Only surviving plain backups are compressed. compressFile removes each one once its
        // archive is complete.
        if (!b.compressed) compressFile(b.path, b.path.string() + ".gz");
    }
}

std::shared_ptr<LogWriter> newRotatingWriter(const std::string& path, RotationSettings settings) {
    return std::make_shared<RotatingWriter>(path, std::move(settings));
}

std::shared_ptr<LogWriter> newDiscardWriter() {
    return std::make_shared<DiscardWriter>();
}

}  // namespace trevanik::logger
