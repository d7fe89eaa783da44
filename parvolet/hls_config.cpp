/*
 * Keeps the default, unit and reason of every setting of a run in two constant tables, one of
 * numbers and one of texts, each entry naming the HLSConfig field it fills through a pointer to
 * member. The constructor walks both tables and writes each default into its field.
 * readEnvironment then lets the text entries that name an environment variable replace their
 * value. numberSettings and textSettings hand out the same tables, read-only and in table order.
 */
#include "parvolet/hls_config.h"

#include <stdlib.h>

#include <array>

namespace parvolet {

namespace {

using C = HLSConfig;

// Every number of a run, in the order of HLSConfig's fields.
constexpr std::array<NumberSetting, 27> numbers = {{
    {"segment duration", &C::segmentDuration, 2, "s",
     "the target duration of the preliminary playlist, written before the muxer writes its own"},
    {"segment time", &C::segmentTimeMs, 500, "ms",
     "segments are cut on the first key frame after this long (the muxer's \"hls_time\"), so "
     "that a player finds new media twice a second"},
    {"playlist size", &C::playlistSize, 3, "entries",
     "the list size asked of the muxer for a live input; an event playlist keeps every segment "
     "whatever it says"},
    {"mux delay", &C::muxDelayUs, 700000, "us",
     "how far the segments' transport clock (PCR) runs behind the packets' decode times: the "
     "ffmpeg command's default. Left at 0, the clock sits on the decode times and sound that the "
     "muxer gathers into one PES packet reaches the player after its decode time, which strict "
     "decoders punish by dropping it"},
    {"page interleave", &C::pageInterleaveUs, 2000000, "us",
     "a web page's pictures keep the clock, while its sound may come late from a starved "
     "browser: the muxer holds pictures for late sound this long at most (not its usual ten "
     "seconds), so that the playlist keeps pace"},
    {"empty reads", &C::emptyReads, 999, "reads",
     "an input that generates its packets and has an end (not a live one) is taken to have "
     "ended after this many reads in a row brought nothing"},
    {"refused packets", &C::refusedPackets, 50, "packets",
     "the muxer refuses a packet whose time stamps go back, which costs only that packet; a "
     "stream whose packets are refused this many times in a row has jumped back for good, and "
     "the run ends"},
    {"sound overlap", &C::soundOverlapMs, 500, "ms",
     "a copied sound packet that begins within what has been written already, by no more than "
     "this, is the first of a list's next file (the encoder's priming) and is dropped; a longer "
     "overlap is the input's own time stamps, and is kept"},
    {"width", &C::width, 1280, "pixels", "the picture of a web page and of a transcoded input"},
    {"height", &C::height, 720, "pixels", "the picture of a web page and of a transcoded input"},
    {"frame rate", &C::fps, 30, "pictures/s",
     "a web page's pictures are taken on this clock; a transcoded input is encoded at it"},
    {"video bit rate", &C::videoBitrate, 2500000, "bit/s", "the H.264 encoders' target"},
    {"key frame interval", &C::keyframeInterval, 15, "pictures",
     "half a second at the frame rate: a segment may begin at every key frame"},
    {"sample rate", &C::sampleRate, 44100, "Hz",
     "the AAC encoder of a web page's sound, the rate of the page's own sound server"},
    {"channels", &C::channels, 2, "channels",
     "the AAC encoder of a web page's sound, the channels of the page's own sound server"},
    {"audio bit rate", &C::audioBitrate, 128000, "bit/s", "the AAC encoder of a web page's sound"},
    {"page encoder threads", &C::pageEncoderThreads, 1, "threads",
     "one thread keeps up with a page at this size and preset; more would only wake each other "
     "for every picture, which costs a still page more than encoding it"},
    {"opens of one address", &C::opensOfOneAddress, 16, "opens",
     "how often one address may be opened while an input opens: more is a loop of playlists "
     "that name each other (or themselves), which FFmpeg would follow without end"},
    {"nesting depth", &C::nestingBytes, 1 << 20, "bytes of stack",
     "how deep below its opening FFmpeg may call while it reads an input: a list that names "
     "itself (directly or through other lists) is opened inside itself without end, deeper each "
     "time"},
    {"first load limit", &C::firstLoadLimitMs, 30000, "ms",
     "how long a page may take to arrive (its document answering or its first picture painted) "
     "before the run gives up on it; a page that has arrived is kept, however long the rest of "
     "its load takes"},
    {"late sound", &C::lateSoundMs, 1500, "ms",
     "a page's sound that has not come this long after its time is silence: the pictures cannot "
     "wait for it, and written later it would land in a later segment than its pictures"},
    {"DevTools call limit", &C::devToolsCallLimitMs, 30000, "ms",
     "how long one DevTools command may take to be answered, and the page's sound capture, the "
     "private display and its sound server to start: on a loaded machine (a preview beside OBS) "
     "these can pass 10 s; a browser that hangs still ends the run"},
    {"screencast quality", &C::screencastQuality, 70, "JPEG quality",
     "the headless browser's pictures: sharp enough for the H.264 encoder, small enough to "
     "decode for every picture"},
    {"browser bars room", &C::browserBarsRoom, 480, "rows",
     "rows of the private display's screen above the page's view, for the browser's own bars "
     "over the page (tabs, address, the notice that the tab's sound is captured)"},
    {"window check period", &C::windowCheckMs, 1000, "ms",
     "how often the browser's window is given the view's size again: on the private display, "
     "where it is also asked where it lies, and headless while the pictures come smaller than "
     "the view"},
    {"first sound late", &C::firstSoundLateMs, 100, "ms",
     "on the private display, the recorder's first sound, when it comes later than the silence "
     "before it says by more than this, begins at the time it comes: the time stamps jump over "
     "the wait for the sink's first sound"},
    {"buffered page sound", &C::bufferedSoundSeconds, 10, "s",
     "a page's sound that nobody takes is kept this long at most; older samples are dropped"},
}};

// Every text of a run.
constexpr std::array<TextSetting, 7> texts = {{
    {"HLS flags", &C::hlsFlags, "append_list+delete_segments+independent_segments", "", false,
     "the muxer's flags for a live input: every segment begins with a key frame"},
    {"page preset", &C::pagePreset, "ultrafast", "", false,
     "the H.264 preset of a web page's pictures, which are encoded as they come"},
    {"page tune", &C::pageTune, "zerolatency", "", false,
     "no pictures held back in the encoder: each slot's picture leaves at once"},
    {"browser", &C::chromium, "/usr/bin/chromium", "PARVOLET_CHROMIUM", false,
     "the program that renders web pages: Debian's Chromium"},
    {"X server", &C::xServer, "/usr/bin/Xvfb", "PARVOLET_XVFB", true,
     "the X server of the private display the browser draws on; empty, or a server that does "
     "not start: headless, with the screencast"},
    {"sound server", &C::soundServer, "/usr/bin/pulseaudio", "", false,
     "the sound server the browser plays into on the private display"},
    {"sound recorder", &C::soundRecorder, "/usr/bin/parec", "", false,
     "records the page's sound from that sound server"},
}};

}  // namespace

// The header's member initializers are only zeros and empties; these loops overwrite every field
// that has a table entry, so fields without one (inputUri, outputDir, enableJavaScript) keep the
// header's value.
HLSConfig::HLSConfig() {
    // `this->*setting.field` applies the pointer to member to this object: the "segment duration"
    // entry writes 2 into segmentDuration, the "nesting depth" entry writes 1 << 20, that is
    // 1048576, into nestingBytes.
    for (const NumberSetting& setting : numbers) this->*setting.field = setting.defaultValue;
    // Each text default is a string_view into a literal; assigning it copies the characters into
    // the config's own std::string.
    for (const TextSetting& setting : texts) this->*setting.field = setting.defaultValue;
}

void HLSConfig::readEnvironment() {
    // Only text settings can come from the environment; every number keeps its table default here.
    for (const TextSetting& setting : texts) {
        // An empty variable name means the setting has no environment variable; in the table only
        // "browser" and "X server" name one.
        if (setting.environment.empty()) continue;
        // getenv needs a NUL-terminated name, which a string_view does not promise, so the name is
        // copied into a temporary std::string first.
        const char* value = ::getenv(std::string(setting.environment).c_str());
        // An unset variable keeps the current value. A set but empty one replaces it only when
        // emptyAllowed: PARVOLET_XVFB="" clears xServer, which by the table's text means headless,
        // while PARVOLET_CHROMIUM="" leaves chromium as it was.
        if (value != nullptr && (setting.emptyAllowed || *value != 0)) this->*setting.field = value;
    }
}

// The span views the namespace-scope array itself, which has static storage, so it stays valid for
// the whole program and needs no copy.
std::span<const NumberSetting> numberSettings() {
    return numbers;
}

// Same as numberSettings, over the seven text entries.
std::span<const TextSetting> textSettings() {
    return texts;
}

}  // namespace parvolet
