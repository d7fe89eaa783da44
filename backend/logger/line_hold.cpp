/*
 * Holds records back while a scope is open and lets them go or throws them away when it ends.
 * HeldHandler asks keep first and falls back to its sink when no scope is open. A Scope opens the
 * hold when built, and end runs when it is destroyed.
 */
#include "backend/logger/line_hold.h"

namespace trevanik::logger {

LineHold::Scope::Scope(LineHold& hold) : hold_(hold) {
    std::lock_guard lock(hold_.mu_);
    hold_.open_ = true;
}

LineHold::Scope::~Scope() {
    hold_.end(!dropped_);
}

bool LineHold::keep(const std::shared_ptr<Handler>& sink, const Record& record) {
    std::lock_guard lock(mu_);
    // With no scope open, the caller hands the record straight to its sink.
    if (!open_) return false;
    kept_.emplace_back(sink, record);
    return true;
}

void LineHold::end(bool show) {
    std::vector<std::pair<std::shared_ptr<Handler>, Record>> kept;
    {
        std::lock_guard lock(mu_);
        // Closing before the replay means lines logged during it pass straight through.
        open_ = false;
        kept.swap(kept_);
    }
    if (!show) return;
    // Outside the lock: a sink may take its time, and may log through a held logger itself.
    for (const auto& [sink, record] : kept) (void)sink->Handle(record);
}

namespace {

class HeldHandler : public Handler {
  public:
    HeldHandler(std::shared_ptr<Handler> sink, std::shared_ptr<LineHold> hold)
        : sink_(std::move(sink)), hold_(std::move(hold)) {}

    bool Enabled(Level level) const override { return sink_->Enabled(level); }
    Status Handle(const Record& record) override {
        if (hold_->keep(sink_, record)) return Status::success();
        return sink_->Handle(record);
    }
    std::shared_ptr<Handler> WithAttrs(const std::vector<Attr>& attrs) override {
        // The derived handler wraps the same hold, so loggers built from a held one stay held.
        return std::make_shared<HeldHandler>(sink_->WithAttrs(attrs), hold_);
    }
    std::shared_ptr<Handler> WithGroup(const std::string& name) override {
        return std::make_shared<HeldHandler>(sink_->WithGroup(name), hold_);
    }

  private:
    std::shared_ptr<Handler> sink_;
    std::shared_ptr<LineHold> hold_;
};

}  // namespace

std::shared_ptr<Handler> heldHandler(std::shared_ptr<Handler> sink,
                                     std::shared_ptr<LineHold> hold) {
    return std::make_shared<HeldHandler>(std::move(sink), std::move(hold));
}

}  // namespace trevanik::logger
