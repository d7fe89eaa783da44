/*
 * Copies the embedded helper script's bytes into a string once, on first use, and returns that
 * same string after.
 */
#include "parvolet/browser/chromium/tab_audio_script.h"

#include "parvolet/browser/embedded_file.h"

PARVOLET_EMBED_FILE(parvolet_tab_audio, PARVOLET_TAB_AUDIO_SCRIPT);

namespace parvolet::browser::chromium {

const std::string& tabAudioScript() {
    static const std::string script(parvolet_tab_audio_begin, parvolet_tab_audio_end);
    return script;
}

}  // namespace parvolet::browser::chromium
