// Sanitizer defaults for every fuzz target. Undefined-behaviour checks are built in their
// recoverable form, which only prints; a fuzzer must stop at the first report so that the input is
// kept as a finding.

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
