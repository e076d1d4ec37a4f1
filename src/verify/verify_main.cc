#include <signal.h>

#include <string>
#include <vector>

#include "verify_command.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the check before its exit status.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return verify_command_main(args, stdout, stderr);
}
