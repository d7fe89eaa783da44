// Lines held back while a piece of work runs, for a caller that decides only afterwards whether
// they are worth showing. A logger made with Logger::HeldBy passes its lines on at once while no
// scope of its hold is open, and keeps them while one is.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "backend/logger/handler.h"

namespace trevanik::logger {

class LineHold {
  public:
    // Lines logged while the scope is open are kept; at its end they reach their sinks in the
    // order they were logged, unless the scope was dropped.
    class Scope {
      public:
        explicit Scope(LineHold& hold);
        ~Scope();
        // The lines of this scope, those kept and those still to come, are never shown.
        void drop() { dropped_ = true; }

        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        LineHold& hold_;
        bool dropped_ = false;
    };

    // Keeps the record for the sink while a scope is open; false when the sink should take it now.
    bool keep(const std::shared_ptr<Handler>& sink, const Record& record);

  private:
    void end(bool show);

    std::mutex mu_;
    bool open_ = false;
    std::vector<std::pair<std::shared_ptr<Handler>, Record>> kept_;
};

// A handler that hands each record to sink unless hold keeps it for later.
std::shared_ptr<Handler> heldHandler(std::shared_ptr<Handler> sink, std::shared_ptr<LineHold> hold);

}  // namespace trevanik::logger
