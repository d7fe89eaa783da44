/*
 * Turns the embedded cookie-consent script into a string once, and gives it as the only entry of
 * the list of scripts to inject.
 */
#include "parvolet/browser/injected_scripts.h"

#include "parvolet/browser/embedded_file.h"

PARVOLET_EMBED_FILE(parvolet_cookie_consent, PARVOLET_COOKIE_CONSENT_SCRIPT);

namespace parvolet::browser {

const std::string& cookieConsentScript() {
    static const std::string script(parvolet_cookie_consent_begin, parvolet_cookie_consent_end);
    return script;
}

const std::vector<std::string>& injectedScripts() {
    static const std::vector<std::string> scripts = {cookieConsentScript()};
    return scripts;
}

}  // namespace parvolet::browser
