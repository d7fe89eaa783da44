// libpulse is not built with ThreadSanitizer: its locks are invisible to it, so the memory it
// hands between its main-loop thread and ours looks racy. Reports from calls inside libpulse are
// dropped; our own code stays checked. Added to the sources of test programs that make an audio
// context.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libpulse.so.0\n"
           "called_from_lib:libpulsecommon-16.1.so\n";
}
