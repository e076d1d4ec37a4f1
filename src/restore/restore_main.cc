#include <curl/curl.h>
#include <signal.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "common/base/posix_helpers.h"
#include "restore/restore_command.h"

int main(int argc, char** argv) {
  // Before anything holds a secret: no core file, no memory or environment
  // for another process of the user to read.
  make_undumpable();
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The connection string may hold a password; from here on only the
    // copy holds it.
    hide_connection_strings(argc, argv);
    // A closed standard output must not end a restore before its exit status.
    signal(SIGPIPE, SIG_IGN);
    // For the gateway's records, looked up by name and for the list.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const int exit_status = restore_command_main(args, stdout, stderr);
    curl_global_cleanup();
    return exit_status;
  } catch (const std::bad_alloc&) {
    // Every owner has released what it held on the way out here.
    std::fputs("managed-backup-restore: out of memory: the restore did not finish\n", stderr);
    return 1;
  }
}
