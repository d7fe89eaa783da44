// Qt is not built with ThreadSanitizer, so the locks inside Qt are invisible to it and Qt's own
// memory traffic (posted-event lists, its image-conversion thread pool) looks racy. Reports from
// calls inside Qt are dropped; our own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6Gui.so.6\n"
           "called_from_lib:libQt6Widgets.so.6\n";
}
