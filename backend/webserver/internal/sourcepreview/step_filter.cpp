/*
 * Sorts the child's standard error line by line: Write cuts the bytes at line feeds, holds the
 * start of a line while it may still be a step line, keeps a complete one that stepOfLine accepts
 * as step_, and sends everything else to the tail. Once a line is ruled out, passing_ lets the
 * rest of it through until its line feed; Finish flushes what is still held.
 */
#include "backend/webserver/internal/sourcepreview/step_filter.h"

#include "base/step_line.h"

namespace trevanik::webserver::sourcepreview {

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
        // The line feed is not part of what stepOfLine sees.
        if (ends) line.remove_suffix(1);
        // Only a complete line is tested: Write("ab") then Write("c\n") tests "abc" once.
        const auto step = ends ? stepOfLine(line) : std::nullopt;
        if (step) {
            step_ = std::string(*step);
        } else if (ends || !mayBeStepLine(line)) {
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
