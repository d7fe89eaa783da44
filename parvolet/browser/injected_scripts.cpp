#include "parvolet/browser/injected_scripts.h"

// The file itself is pulled in by the assembler, so it is never read at run time.
__asm__(
    ".section .rodata\n"
    "parvolet_cookie_consent_begin:\n"
    ".incbin \"" PARVOLET_COOKIE_CONSENT_SCRIPT
    "\"\n"
    "parvolet_cookie_consent_end:\n"
    ".previous\n");

extern "C" {
extern const char parvolet_cookie_consent_begin[];
extern const char parvolet_cookie_consent_end[];
}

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
