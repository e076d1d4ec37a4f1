#include <signal.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/base/posix_helpers.h"
#include "verify/verify_command.h"

int main(int argc, char** argv) {
  // Before anything is read: the environment may hold the job's secrets.
  make_undumpable();
  // A closed standard output must not end the check before its exit status.
  signal(SIGPIPE, SIG_IGN);
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return verify_command_main(args, stdout, stderr);
  } catch (const std::bad_alloc&) {
    // Every owner below has released what it held on the way here.
    std::fputs("verify aborted: out of memory\n", stderr);
    return 1;
  }
}
