// The scripts run in every loaded page (unless --no-js): the cookie-consent script, embedded
// into the program at build time from cookie_consent.js.
#pragma once

#include <string>
#include <vector>

namespace parvolet::browser {

const std::string& cookieConsentScript();

// Every script, in the order in which they run.
const std::vector<std::string>& injectedScripts();

}  // namespace parvolet::browser
