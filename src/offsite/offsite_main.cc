#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "offsite_command.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the push before its exit status.
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int exit_status = offsite_command_main(
      args, process_environment(), host, [] { return std::time(nullptr); }, stdout, stderr);
  curl_global_cleanup();
  return exit_status;
}
