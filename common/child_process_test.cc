// Child processes: exit status, captured output, the time limit, and the start options.
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "fd_io.h"

namespace kvn3 {
namespace {

using std::chrono::milliseconds;

/// Runs `script` with /bin/sh under `options`; its status, and its output in `*output`.
child_status_t run_shell(const std::string &script, const spawn_options_t &options,
                         std::string *output, milliseconds bound = milliseconds(10000)) {
    child_process child;
    const int rc = start_child("/bin/sh", {"sh", "-c", script}, options, &child);
    // gtest's ASSERT macros need a function that returns void, so a failed start is only recorded
    // here and the wait below still runs.
    EXPECT_EQ(rc, 0);
    child_status_t status = child.wait_until(clock_type::now() + bound, output);
    // wait_until leaves a timed-out child running, so it is killed here, with up to a second to
    // reap it. The returned status still says timed_out.
    if (status.end == child_end_t::timed_out) {
        child.kill(milliseconds(1000));
    }
    return status;
}

spawn_options_t capturing() {
    spawn_options_t options;
    options.capture_output = true;
    return options;
}

TEST(ChildProcess, ExitStatusAndSignal) {
    struct row_t {
        const char *script;
        child_end_t end;
        int code;
    };
    // `$$` is the shell's own pid, so the third script makes the shell end itself. Its code is
    // then the signal number, not an exit status derived from it.
    const row_t rows[] = {
        {"exit 0", child_end_t::exited, 0},
        {"exit 3", child_end_t::exited, 3},
        {"kill -TERM $$", child_end_t::signalled, SIGTERM},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.script);
        const child_status_t st = run_shell(row.script, spawn_options_t{}, nullptr);
        EXPECT_EQ(st.end, row.end);
        EXPECT_EQ(st.code, row.code);
        EXPECT_EQ(st.ok(), row.end == child_end_t::exited && row.code == 0);
    }
}

TEST(ChildProcess, CapturesStandardOutputOnly) {
    std::string out;
    // `cat` ends at once because standard input is /dev/null. With an open input it could wait
    // until the bound, and ok() would be false.
    EXPECT_TRUE(run_shell("echo out; echo err >&2; cat", capturing(), &out).ok());
    // Standard input is empty, standard error went to /dev/null.
    EXPECT_EQ(out, "out\n");
}

TEST(ChildProcess, PassesOneDescriptorAsThreeAndSetsItsEnvironment) {
    ::setenv("KVN3_CHILD_TEST_KEPT", "kept", 1);
    ::setenv("KVN3_CHILD_TEST_SET", "old", 1);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    unique_fd read_end(ends[0]), write_end(ends[1]);
    // An open descriptor that is not passed: the child must not have it.
    unique_fd other(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(other);
    spawn_options_t options = capturing();
    options.pass_fd = write_end.get();
    options.environment = {"KVN3_CHILD_TEST_SET=new", "KVN3_CHILD_TEST_ADDED=added"};
    std::string out;
    // `grep -c` counts the entries for KVN3_CHILD_TEST_SET: the expected 1 shows that the new
    // value replaced the old one. As the last command, grep also decides the exit status behind
    // ok().
    const std::string script =
        "echo \"$KVN3_CHILD_TEST_KEPT $KVN3_CHILD_TEST_SET $KVN3_CHILD_TEST_ADDED\"; "
        "echo channel >&3; [ -e /proc/self/fd/" +
        std::to_string(other.get()) + " ] && echo leaked; env | grep -c '^KVN3_CHILD_TEST_SET='";
    EXPECT_TRUE(run_shell(script, options, &out).ok());
    EXPECT_EQ(out, "kept new added\n1\n");
    // read_all returns 0 only at end of file, which a pipe reports once every write end is closed.
    // The child has ended, so this is the last one.
    write_end.reset();
    std::string channel;
    EXPECT_EQ(read_all(read_end.get(), &channel, 100), 0);
    EXPECT_EQ(channel, "channel\n");
    // Without a descriptor to pass, descriptor 3 is closed and the environment is the process's.
    out.clear();
    EXPECT_TRUE(
        run_shell("echo \"$KVN3_CHILD_TEST_SET\"; { echo x >&3; } 2>/dev/null || echo closed",
                  capturing(), &out)
            .ok());
    EXPECT_EQ(out, "old\nclosed\n");
    ::unsetenv("KVN3_CHILD_TEST_KEPT");
    ::unsetenv("KVN3_CHILD_TEST_SET");
}

TEST(ChildProcess, SharesStandardErrorWhenAsked) {
    // Standard error of the test, redirected into a pipe for the run.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    unique_fd read_end(fds[0]), write_end(fds[1]);
    // The copy is numbered 3 or higher, clear of the standard streams, and is close-on-exec so
    // that the child does not inherit it.
    unique_fd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    // dup2 does not carry close-on-exec over to the new descriptor, so the child can inherit this
    // one although the pipe was made with O_CLOEXEC.
    ASSERT_EQ(::dup2(write_end.get(), STDERR_FILENO), STDERR_FILENO);
    spawn_options_t options = capturing();
    options.discard_errors = false;
    std::string out;
    const child_status_t st = run_shell("echo out; echo err >&2", options, &out);
    ::dup2(saved.get(), STDERR_FILENO);
    // Standard error is restored first, so this closes the last write end and read_all below meets
    // end of file.
    write_end.reset();
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(out, "out\n");
    std::string err;
    EXPECT_EQ(read_all(read_end.get(), &err, 4096), 0);
    EXPECT_EQ(err, "err\n");
}

TEST(ChildProcess, ProcessGroupAsAsked) {
    for (bool own : {true, false}) {
        SCOPED_TRACE(own);
        spawn_options_t options = capturing();
        options.own_process_group = own;
        std::string out;
        // The shell's pid and process group (fields 1 and 5 of its stat line; its name is "sh").
        ASSERT_TRUE(run_shell("cut -d' ' -f1,5 /proc/$$/stat", options, &out).ok());
        const size_t space = out.find(' ');
        ASSERT_NE(space, std::string::npos) << out;
        const std::string pid = out.substr(0, space);
        const std::string group = out.substr(space + 1);
        // The newline that `cut` prints stays in group: "123 123\n" splits into "123" and "123\n".
        // A leader's group equals its pid; otherwise the shell stays in the test's group.
        EXPECT_EQ(group, (own ? pid : std::to_string(::getpgrp())) + "\n");
    }
}

TEST(ChildProcess, TimeLimitEndsTheWaitNotTheChild) {
    child_process child;
    ASSERT_EQ(start_child("/bin/sleep", {"sleep", "30"}, spawn_options_t{}, &child), 0);
    const auto started = clock_type::now();
    EXPECT_EQ(child.wait_until(started + milliseconds(200), nullptr).end, child_end_t::timed_out);
    EXPECT_GE(clock_type::now() - started, milliseconds(200));
    EXPECT_EQ(::kill(child.pid(), 0), 0);
    // signal_kill does not wait, so the second wait_until is what collects the SIGKILL status.
    child.signal_kill();
    const child_status_t st = child.wait_until(clock_type::now() + milliseconds(10000), nullptr);
    EXPECT_EQ(st.end, child_end_t::signalled);
    EXPECT_EQ(st.code, SIGKILL);
}

TEST(ChildProcess, OutputBeyondTheLimitIsDropped) {
    std::string out;
    // 2,000,000 bytes exceed output_limit (1 << 20 = 1,048,576) by 951,424. ok() shows that head
    // could still write them all, since the excess is read and not left to fill the pipe.
    EXPECT_TRUE(run_shell("head -c 2000000 /dev/zero", capturing(), &out).ok());
    EXPECT_EQ(out.size(), child_process::output_limit);
}

TEST(ChildProcess, StartFailures) {
    child_process child;
    spawn_step_t step = spawn_step_t::pipe;
    EXPECT_EQ(start_child("/nonexistent/prog", {"prog"}, capturing(), &child, &step), -ENOENT);
    EXPECT_EQ(step, spawn_step_t::spawn);
    EXPECT_EQ(start_child("/bin/true", {}, spawn_options_t{}, &child), -EINVAL);
    ASSERT_EQ(start_child("/bin/true", {"true"}, spawn_options_t{}, &child), 0);
    // The object still holds the child started above, which has not been waited for, even if it
    // has already ended.
    EXPECT_EQ(start_child("/bin/true", {"true"}, spawn_options_t{}, &child), -EBUSY);
    EXPECT_TRUE(child.wait_until(clock_type::now() + milliseconds(10000), nullptr).ok());
    // A child already reaped has nothing more to tell.
    const child_status_t again = child.wait_until(clock_type::now(), nullptr);
    EXPECT_EQ(again.end, child_end_t::wait_failed);
    EXPECT_EQ(again.code, ECHILD);
}

}  // namespace
}  // namespace kvn3
