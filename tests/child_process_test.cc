#include "common/base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/base/scope_guard.h"
#include "test_util.h"

namespace {

std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += "[" + entry + "]";
  return text;
}

struct merge_case {
  std::vector<const char*> base;
  std::vector<std::string> additions;
  std::vector<std::string> merged;
};

TEST(MergeEnvironmentTest, KeepsTheLastOccurrenceOfEachNameAtItsPlace) {
  const merge_case cases[] = {
      {{"A=1", "B=2", "C=3"}, {"D=4", "E=5"}, {"A=1", "B=2", "C=3", "D=4", "E=5"}},
      {{"A=1", "PGPASSWORD=job", "C=3"},
       {"PGPASSWORD=record", "PGCONNECT_TIMEOUT=10"},
       {"A=1", "C=3", "PGPASSWORD=record", "PGCONNECT_TIMEOUT=10"}},
      {{"A=1", "B=2", "A=3"}, {}, {"B=2", "A=3"}},
      {{}, {"X=1", "Y=2", "X=3"}, {"Y=2", "X=3"}},
      {{"AB=1", "A=2", "A_=3"}, {"A=4"}, {"AB=1", "A_=3", "A=4"}},
      {{"A==1", "B=x=y"}, {"A=2"}, {"B=x=y", "A=2"}},
      {{"NOVALUE", "B="}, {"NOVALUE=set", "B=2"}, {"NOVALUE=set", "B=2"}},
      {{"=odd", "A=1"}, {"=other"}, {"A=1", "=other"}},
      {{}, {}, {}},
  };
  for (const merge_case& c : cases) {
    std::vector<const char*> base = c.base;
    base.push_back(nullptr);
    std::vector<std::string> merged = merge_environment(base.data(), c.additions);
    std::vector<std::string> base_text(c.base.begin(), c.base.end());
    EXPECT_EQ(merged, c.merged) << "base " << joined(base_text) << " additions "
                                << joined(c.additions);
  }
}

struct outcome_case {
  const char* title;
  child_command command;
  const char* expected;  // "" for ok
};

TEST(ChildProcessTest, ReportsHowTheChildEnded) {
  scoped_temp_dir dir;
  const std::string plain_file = dir.file("plain");
  write_file(plain_file, "#!/bin/sh\n");
  chmod(plain_file.c_str(), 0644);
  const outcome_case cases[] = {
      {"exit 0", {"/bin/sh", {"-c", "exit 0"}, {}}, ""},
      {"exit 3", {"/bin/sh", {"-c", "exit 3"}, {}}, "command exited with a non-zero status"},
      {"killed", {"/bin/sh", {"-c", "kill -KILL $$"}, {}}, "command ended by a signal"},
      {"missing program", {"/nonexistent/tool", {}, {}}, "No such file or directory"},
      {"not executable", {plain_file, {}, {}}, "Permission denied"},
  };
  for (const outcome_case& c : cases) {
    status result = run_child(run_context::with_timeout(std::chrono::minutes(1)), c.command);
    EXPECT_EQ(result.message(), c.expected) << c.title;
  }
}

// Children started from several threads at once, the program missing for
// some: each start gets its own outcome, and none waits on another. The
// child runs in the job's memory until it execs, so anything it did beyond
// plain system calls could meet a lock another thread held.
TEST(ChildProcessTest, ThreadsStartingChildrenAtOnceEachGetTheirOwnOutcome) {
  const outcome_case cases[] = {
      {"exit 0", {"/bin/true", {}, {}}, ""},
      {"exit 1", {"/bin/false", {}, {}}, "command exited with a non-zero status"},
      {"missing program", {"/nonexistent/tool", {}, {}}, "No such file or directory"},
  };
  constexpr int thread_count = 8;
  constexpr int starts_per_thread = 30;
  std::vector<std::vector<std::string>> failures(thread_count);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&cases, &failures, t] {
        for (int k = 0; k < starts_per_thread; ++k) {
          const outcome_case& c = cases[(t + k) % std::size(cases)];
          status result = run_child(run_context::with_timeout(std::chrono::minutes(1)), c.command);
          if (result.message() != c.expected) {
            failures[t].push_back(std::string(c.title) + ": " + result.message());
          }
        }
      });
    }
  }
  for (const std::vector<std::string>& failed : failures) EXPECT_EQ(joined(failed), "");
}

TEST(ChildProcessTest, NulByteStartsNothing) {
  scoped_temp_dir dir;
  const std::string marker = dir.file("started");
  const std::string script = "touch " + marker;
  const child_command cases[] = {
      {"/bin/sh", {"-c", script, std::string("a\0b", 3)}, {}},
      {"/bin/sh", {"-c", script}, {std::string("SECRET=a\0b", 10)}},
      {std::string("/bin/sh\0x", 9), {"-c", script}, {}},
  };
  for (const child_command& command : cases) {
    status result = run_child(run_context::with_timeout(std::chrono::minutes(1)), command);
    EXPECT_EQ(result.message(), "command holds a nul byte") << joined(command.arguments);
    struct stat ignored {};
    EXPECT_NE(stat(marker.c_str(), &ignored), 0) << "the child ran: " << joined(command.arguments);
  }
}

TEST(ChildProcessTest, OwnerReapsAChildItStillHolds) {
  pid_t pid = -1;
  {
    child_process child;
    ASSERT_TRUE(child.start({"/bin/sleep", {"600"}, {}}).ok());
    pid = child.pid();
    ASSERT_GT(pid, 0);
  }
  // A child killed but not reaped would linger as a zombie under its ID.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, StoppingTheGroupEndsEveryProcessTheChildStarted) {
  // The child leads its group, away from the caller's, and starts two
  // processes there, one deaf to SIGTERM; it writes the group's ID.
  scoped_temp_dir dir;
  const std::string record = dir.file("group");
  // As the restore command is: the processes the child started become this
  // process's children once the child has ended, and are reaped here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  scope_guard no_subreaper([] { prctl(PR_SET_CHILD_SUBREAPER, 0); });
  child_process child;
  ASSERT_TRUE(
      child
          .start({.program = "/bin/sh",
                  .arguments = {"-c",
                                "sleep 600 & (trap '' TERM; exec sleep 600) & "
                                "ps -o pgid= $$ > \"$0\".part && mv \"$0\".part \"$0\"; wait",
                                record},
                  .environment = {"PATH=/usr/bin:/bin"},
                  .own_process_group = true})
          .ok());
  const pid_t leader = child.pid();
  for (int i = 0; i < 1000 && access(record.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(std::stoi(read_file(record)), leader);
  EXPECT_NE(getpgid(leader), getpgrp());
  EXPECT_TRUE(child.stop_group(std::chrono::milliseconds(200)));
  EXPECT_EQ(child.pid(), -1);
  // Nothing is left of the group, not even a zombie.
  EXPECT_EQ(kill(-leader, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcessTest, ChildDiesWithTheThreadThatStartedIt) {
  // As when the job itself is killed: the starting thread ends without the
  // owner's help.
  child_process child;
  std::thread([&child] { ASSERT_TRUE(child.start({"/bin/sleep", {"600"}, {}}).ok()); }).join();
  EXPECT_EQ(child.wait(run_context::with_timeout(std::chrono::seconds(20))).message(),
            "command ended by a signal");
}

TEST(ChildProcessTest, EndedContextStartsNothing) {
  scoped_temp_dir dir;
  const std::string marker = dir.file("started");
  run_context ctx = run_context::with_timeout(std::chrono::minutes(1));
  ctx.cancel();
  status result = run_child(ctx, {"/bin/sh", {"-c", "touch " + marker}, {}});
  EXPECT_EQ(result.message(), "run context ended");
  struct stat ignored {};
  EXPECT_NE(stat(marker.c_str(), &ignored), 0);
}

}  // namespace
