// GLib, GObject, libnice (beneath the WebRTC stack) and libpulse (beneath the microphone driver)
// are not built with ThreadSanitizer, so their atomic reference counts and locks are invisible to
// it and the memory they hand between threads looks racy. Reports from calls inside them are
// dropped; our own code stays checked. Added to the sources of test programs that run the stack.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libnice.so.10\n"
           "called_from_lib:libpulse.so.0\n"
           "called_from_lib:libpulsecommon-16.1.so\n";
}
