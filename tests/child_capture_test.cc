// run_child_capturing: a child's output kept for a row's cause, bounded in
// size and in time.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/base/child_process.h"
#include "common/base/unique_fd.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;

// Runs the script through /bin/sh -c with PATH as the only variable given, /usr/bin:/bin, so wc,
// head and tr resolve.
child_command shell(const std::string& script) {
  return child_command{"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}};
}

// Standard output and standard error land in one captured text, in the order written here. A
// non-zero exit and death by a signal each become their own outcome message; closing both streams
// before exiting 0 gives empty output and an ok outcome.
TEST(ChildCaptureTest, KeepsBothStreamsAndTheExitStatus) {
  struct capture_case {
    const char* script;
    const char* output;
    const char* outcome;  // "" for ok
  };
  const capture_case cases[] = {
      {"echo out; echo err >&2", "out\nerr\n", ""},
      {"echo refused >&2; exit 3", "refused\n", "command exited with a non-zero status"},
      {"kill -KILL $$", "", "command ended by a signal"},
      {"exec 1>&- 2>&-; exit 0", "", ""},
  };
  for (const capture_case& c : cases) {
    run_context ctx = run_context::with_timeout(10s);
    captured_run run = run_child_capturing(ctx, shell(c.script), 4096);
    EXPECT_EQ(run.output, c.output) << c.script;
    EXPECT_EQ(run.outcome.message(), c.outcome) << c.script;
  }
}

TEST(ChildCaptureTest, ReadsTheGivenDescriptorAsItsStandardInput) {
  scoped_temp_dir dir;
  write_file(dir.file("input"), "first line\nsecond line\n");
  unique_fd input(open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(input.valid());
  child_command command = shell("wc -l");
  // The child reads the file's two lines as its standard input, so wc -l prints 2.
  command.input_fd = input.get();
  captured_run run = run_child_capturing(run_context::with_timeout(10s), command, 4096);
  EXPECT_TRUE(run.outcome.ok()) << run.outcome.message();
  EXPECT_EQ(run.output, "2\n");
}

// The child writes 4,000,000 bytes against a limit of 100: only the first 100 are kept, the rest
// is read and thrown away, so the child finishes and the outcome is ok.
TEST(ChildCaptureTest, KeepsTheFirstBytesAndDrainsTheRest) {
  run_context ctx = run_context::with_timeout(30s);
  // Far more than a pipe holds: the child must not block on it.
  captured_run run = run_child_capturing(ctx, shell("head -c 4000000 /dev/zero | tr '\\0' x"), 100);
  EXPECT_TRUE(run.outcome.ok()) << run.outcome.message();
  EXPECT_EQ(run.output, std::string(100, 'x'));
}

// The context's 300 ms deadline ends the run long before sleep 60 would, and the line written
// before the wait is kept.
TEST(ChildCaptureTest, EndsWithTheContext) {
  const auto start = std::chrono::steady_clock::now();
  run_context ctx = run_context::with_timeout(300ms);
  captured_run run = run_child_capturing(ctx, shell("echo waiting; exec sleep 60"), 4096);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.outcome.message(), "run context ended");
  EXPECT_EQ(run.output, "waiting\n");
  EXPECT_LT(took, 10s);

  // A context that has already ended starts no child, so there is no output.
  run_context ended = run_context::with_timeout(0s);
  captured_run not_started = run_child_capturing(ended, shell("echo never"), 4096);
  EXPECT_EQ(not_started.outcome.message(), "run context ended");
  EXPECT_EQ(not_started.output, "");
}

TEST(ChildCaptureTest, ReportsAProgramThatCannotStart) {
  run_context ctx = run_context::with_timeout(10s);
  // When the program cannot be started, the outcome carries the system's error text.
  captured_run run = run_child_capturing(ctx, child_command{"/nonexistent/tool", {}, {}}, 4096);
  EXPECT_EQ(run.outcome.message(), "No such file or directory");
}

}  // namespace
