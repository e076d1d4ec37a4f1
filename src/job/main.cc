/*
 * Runs one backup job with default options and exits with its status.
 */
#include "job/managed_backup.h"

int main() { return managed_backup_main(); }
