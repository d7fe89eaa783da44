/*
 * Answers every request for a back end with an ERROR line and null, as the browser engine is
 * absent.
 */
#include "parvolet/browser/browser_backend.h"

#include "parvolet/console_log.h"

namespace parvolet::browser {

std::unique_ptr<BrowserBackend> createBrowserBackend() {
    ConsoleLog::error("Web page sources need the browser engine, which this build lacks");
    return nullptr;
}

}  // namespace parvolet::browser
