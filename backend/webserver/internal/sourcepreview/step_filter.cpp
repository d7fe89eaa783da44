#include "backend/webserver/internal/sourcepreview/step_filter.h"

#include <algorithm>

namespace trevanik::webserver::sourcepreview {

namespace {

// "[2026-01-02 03:04:05] [STEP ] text": the time stamp takes 21 bytes.
constexpr std::string_view kStepTag = "] [STEP ] ";
constexpr std::size_t kTagAt = 20;
// Step lines are short; a longer line is no step line, and is not held back for longer.
constexpr std::size_t kMaxStepLine = 512;

// Whether `line` (without its line feed) may still become a step line as more of it comes.
bool mayBeStep(std::string_view line) {
    if (line.size() > kMaxStepLine || line.empty() || line[0] != '[') return false;
    if (line.size() <= kTagAt) return true;
    const std::size_t n = std::min(kStepTag.size(), line.size() - kTagAt);
    return line.substr(kTagAt, n) == kStepTag.substr(0, n);
}

}  // namespace

void StepFilter::Write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    while (!bytes.empty()) {
        const std::size_t nl = bytes.find('\n');
        const std::string_view piece =
            nl == std::string_view::npos ? bytes : bytes.substr(0, nl + 1);
        bytes.remove_prefix(piece.size());
        const bool ends = nl != std::string_view::npos;
        if (passing_) {
            toTail(piece);
            passing_ = !ends;
            continue;
        }
        held_.append(piece);
        std::string_view line(held_);
        if (ends) line.remove_suffix(1);
        if (ends && line.size() > kTagAt + kStepTag.size() && mayBeStep(line)) {
            line.remove_prefix(kTagAt + kStepTag.size());
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            step_ = std::string(line);
        } else if (ends || !mayBeStep(line)) {
            toTail(held_);
            passing_ = !ends;
        } else {
            continue;  // held until its line feed decides
        }
        held_.clear();
    }
}

void StepFilter::Finish() {
    std::lock_guard lock(mu_);
    toTail(held_);
    held_.clear();
    passing_ = false;
}

std::string StepFilter::step() const {
    std::lock_guard lock(mu_);
    return step_;
}

void StepFilter::toTail(std::string_view bytes) {
    // In pieces no longer than a kilobyte: the tail is then always the last 1024 bytes,
    // however the reads fell.
    constexpr std::size_t kPiece = 1024;
    for (std::size_t at = 0; at < bytes.size(); at += kPiece)
        tail_->Write(bytes.substr(at, kPiece));
}

}  // namespace trevanik::webserver::sourcepreview
