// The real runner: exit status, output, programs that cannot start, hang or die.
#include "fence_runner.h"

#include <gtest/gtest.h>

namespace fence {
namespace {

// Starts real programs through spawn_runner_t, so the tests rely on /bin/sh, /bin/echo and
// /bin/cat. Where a program is expected to end by itself, the 10 s merely bound a hang; the
// timeout cases are meant to use up their 1 s.
TEST(SpawnRunner, CollectsOutputAndExitStatus) {
    spawn_runner_t runner;
    const run_result_t r = runner.run({"/bin/sh", "-c", "echo one; echo two; exit 3"}, 10);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.output, "one\ntwo\n");
    EXPECT_EQ(r.failure, "");
}

TEST(SpawnRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    spawn_runner_t runner;
    // A shell would expand $HOME and * and end the command at the semicolon.
    const run_result_t r = runner.run({"/bin/echo", "a b", "$HOME", ";", "*"}, 10);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "a b $HOME ; *\n");
}

TEST(SpawnRunner, StandardInputIsEmpty) {
    spawn_runner_t runner;
    // cat ends at the end of its input, so an inherited open input could keep it waiting.
    EXPECT_EQ(runner.run({"/bin/cat"}, 10).output, "");
}

TEST(SpawnRunner, MissingProgramSignalAndTimeoutAreFailures) {
    spawn_runner_t runner;
    run_result_t r = runner.run({"/nonexistent/vorl", "-d", "x"}, 1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.failure, "/nonexistent/vorl: No such file or directory");

    // $$ is the shell's own process id, so the program the runner started is the one that dies.
    r = runner.run({"/bin/sh", "-c", "kill -9 $$"}, 1);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.failure, "/bin/sh ended by signal 9");

    // Output closed but still running, and output open and still running.
    for (const char *script : {"exec >/dev/null; exec sleep 30", "exec sleep 30"}) {
        SCOPED_TRACE(script);
        // exec replaces the shell, so sleep is the very process that is killed and no grandchild
        // remains.
        r = runner.run({"/bin/sh", "-c", script}, 1);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(r.failure, "/bin/sh ran longer than 1 s and was killed");
    }
}

}  // namespace
}  // namespace fence
