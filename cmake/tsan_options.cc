// ThreadSanitizer's settings, built into every executable of a
// ENABLE_SANITIZER_THREAD build, so that they hold also for the commands the
// tests start with an environment of their own.
//
// halt_on_error=1: the first report ends the process with status 66, which
// fails the test that ran it.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
