// Stands in for an FFmpeg library file that exports nothing the program needs.
extern "C" int parvolet_fake_library_marker() {
    return 1;
}
