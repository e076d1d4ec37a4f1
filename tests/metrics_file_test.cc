/*
 * Exercises publish_metrics and append_run_gauges. The publishing tests check that the target ends
 * up with exactly the new content and mode 0644 whatever its earlier mode or the process umask,
 * that no ".tmp" sibling remains afterwards, that a missing directory fails without being created,
 * and that readers racing several forked writers only ever see one writer's complete content.
 */
#include "common/base/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "job/managed_backup.h"
#include "test_util.h"

namespace {

TEST(MetricsFileTest, PublishesWholeWith0644WhateverStoodThere) {
  scoped_temp_dir dir;
  std::string path = dir.file("managed-backup.prom");
  write_file(path, "old");
  chmod(path.c_str(), 0600);
  write_file(path + ".tmp", std::string(500, 'x'));  // left behind by an earlier run
  // A 077 umask would strip group and other bits from a newly created file, so a 0644 result shows
  // the mode is set explicitly; the old umask is restored before ASSERT_TRUE so a failed assertion
  // cannot leave it changed.
  mode_t old_umask = umask(077);
  bool written = publish_metrics(path, metrics_content(true, 42));
  umask(old_umask);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_file(path), metrics_content(true, 42));
  EXPECT_EQ(file_mode(path), 0644u);
  EXPECT_NE(access((path + ".tmp").c_str(), F_OK), 0);
}

TEST(MetricsFileTest, MissingDirectoryFailsAndCreatesNothing) {
  scoped_temp_dir dir;
  std::string path = dir.file("absent/managed-backup.prom");
  EXPECT_FALSE(publish_metrics(path, "x"));
  EXPECT_NE(access(dir.file("absent").c_str(), F_OK), 0);
}

TEST(MetricsFileTest, ConcurrentPublishersNeverMixTheirContent) {
  scoped_temp_dir dir;
  std::string path = dir.file("managed-backup.prom");
  const std::vector<std::string> contents = {metrics_content(true, 1765432100),
                                             metrics_content(false, 0),
                                             std::string(300, 'a') + "\n", "short\n"};
  std::vector<pid_t> children;
  for (const std::string& content : contents) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool all = true;
      // Every publish runs, even after a failure, because `all` is the right operand of &&.
      for (int i = 0; i < 300; ++i) all = publish_metrics(path, content) && all;
      // _exit skips the forked copy's atexit handlers; exit status 1 reports any failed publish to
      // the parent.
      _exit(all ? 0 : 1);
    }
    children.push_back(pid);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The file does not exist until some child's first publish, so failed opens are skipped rather
    // than counted.
    if (fd < 0) continue;
    char buffer[1024];
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n >= 0) seen.insert(std::string(buffer, static_cast<std::size_t>(n)));
  }
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  seen.insert(read_file(path));
  // Any torn or interleaved write would appear here as a string outside `contents`.
  for (const std::string& s : seen) {
    EXPECT_TRUE(std::find(contents.begin(), contents.end(), s) != contents.end()) << s;
  }
}

TEST(MetricsFileTest, RunGaugesFollowTheTextWithHeaderAndSampleEach) {
  std::string text = "kept\n";
  append_run_gauges(&text, "p_", {{"ok", "1 when it worked", 1}, {"at", "when", -5}});
  EXPECT_EQ(text,
            "kept\n"
            "# HELP p_ok 1 when it worked\n# TYPE p_ok gauge\np_ok 1\n"
            "# HELP p_at when\n# TYPE p_at gauge\np_at -5\n");
}

}  // namespace
