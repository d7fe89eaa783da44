// GLib, GObject and libnice are not built with ThreadSanitizer, so their atomic reference counts
// and locks are invisible to it and their own memory traffic looks racy. Reports from calls
// inside them are dropped; our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libglib-2.0.so.0\n"
           "called_from_lib:libgobject-2.0.so.0\n"
           "called_from_lib:libgio-2.0.so.0\n"
           "called_from_lib:libnice.so.10\n";
}
