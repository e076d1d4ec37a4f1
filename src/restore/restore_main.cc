#include <signal.h>

#include <string>
#include <vector>

#include "restore_command.h"

int main(int argc, char** argv) {
  // A closed standard output must not end a restore before its exit status.
  signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return restore_command_main(args, stdout, stderr);
}
