#include <curl/curl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <vector>

#include "offsite/offsite_command.h"

namespace {

std::atomic<bool> stop_requested{false};

void request_stop(int) { stop_requested.store(true); }

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must not end the push before its exit status.
  signal(SIGPIPE, SIG_IGN);
  // A stop (systemctl stop, a shutdown) ends the push and its requests: the
  // multipart upload under way stays for the next push to go on with, and
  // nothing half-sent counts as a copy.
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int exit_status = offsite_command_main(
      args, process_environment(), host, [] { return std::time(nullptr); }, stdout, stderr,
      &stop_requested);
  curl_global_cleanup();
  return exit_status;
}
