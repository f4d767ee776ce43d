// Linked into the helper only in sanitizer builds.
//
// The helper's own code runs on one thread; what the sanitizers would report in it comes from the
// libraries it links. GTK, fontconfig and WebKit keep allocations until exit without freeing them,
// and WebKit and GLib synchronise their threads with primitives ThreadSanitizer cannot see, since
// Debian builds them without it. Either would turn every exit into a failure that parents read as a
// broken helper. The helper's logic is checked under both sanitizers by its unit tests, which run
// it against a scripted engine without those libraries.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "report_bugs=0"; }
#endif
