// Read only by sanitizer builds of the tests.
//
// FFmpeg 5.1's hls muxer keeps the segment being written in a memory buffer that it frees
// only when the trailer is written, so a part that ends without one (a restarted input, a
// failed run) leaves that buffer behind. Full unwinding lets the suppression see its frames.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:avio_open_dyn_buf\nleak:avio_flush\n";
}
