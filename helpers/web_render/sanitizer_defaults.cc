// Linked into the helper only in AddressSanitizer builds.
//
// GTK, fontconfig and WebKit keep allocations until the process exits without freeing them, so the
// leak checker would report them at every exit and turn the helper's exit status into a failure
// that parents read as a broken helper. The helper's own code is leak-checked by its unit tests,
// which do not load those libraries.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
