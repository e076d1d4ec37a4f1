#include <curl/curl.h>
#include <signal.h>

#include <string>
#include <vector>

#include "check/check_command.h"
#include "common/base/posix_helpers.h"

int main(int argc, char** argv) {
  // Before anything reads a secret: no core file, and no other process of
  // this user reads its memory or its environment.
  make_undumpable();
  // A closed standard output must not end the check before its exit status.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int exit_status = check_command_main(args, stdout, stderr);
  curl_global_cleanup();
  return exit_status;
}
