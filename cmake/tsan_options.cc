// ThreadSanitizer's settings, built into every executable of a
// ENABLE_SANITIZER_THREAD build, so that they hold also for the commands the
// tests start with an environment of their own.
//
// halt_on_error=1: the first report ends the process with status 66, which
// fails the test that ran it.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }

// Each suppressed report with its reason.
//
// race:start_child: a child process runs start_child() from the clone to the
// exec in the parent's memory, on the sanitizer's records of the parent's
// thread, which waits meanwhile (CLONE_VFORK; see clone_function() in
// src/common/base/child_process.cc). The descriptors it opens, duplicates and
// closes there are its own, but are recorded as that thread's, so they seem
// to race with the parent's other threads that reuse those numbers later.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() { return "race:start_child\n"; }
