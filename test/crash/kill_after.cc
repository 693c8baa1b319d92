// Runs a command and kills it with SIGKILL after a random time, to leave its files as a crash
// at that point would.
//   kill_after MAX_MICROSECONDS COMMAND [ARGS...]
// Prints "killed" when the command was still running, else "finished STATUS".
//   kill_after -m COMMAND [ARGS...]
// Runs the command to its end and prints how long it took, in microseconds.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

pid_t start(char **argv) {
    const pid_t child = fork();
    if (child == 0) {
        execv(argv[0], argv);
        _exit(127);
    }
    return child;
}

long microseconds_since(const timespec &start_time) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start_time.tv_sec) * 1000000 + (now.tv_nsec - start_time.tv_nsec) / 1000;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kill_after MAX_MICROSECONDS|-m COMMAND [ARGS...]\n");
        return 2;
    }
    if (std::strcmp(argv[1], "-m") == 0) {
        timespec start_time{};
        clock_gettime(CLOCK_MONOTONIC, &start_time);
        const pid_t child = start(argv + 2);
        int status = 0;
        waitpid(child, &status, 0);
        std::printf("%ld\n", microseconds_since(start_time));
        return 0;
    }
    std::random_device seed;
    std::uniform_int_distribution<long> pick(0, std::atol(argv[1]));
    const long delay = pick(seed);
    const pid_t child = start(argv + 2);
    if (child < 0) {
        return 2;
    }
    timespec pause{delay / 1000000, (delay % 1000000) * 1000};
    while (nanosleep(&pause, &pause) != 0) {
    }
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
        std::printf("finished %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        return 0;
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    std::printf(WIFSIGNALED(status) ? "killed\n" : "finished %d\n", WEXITSTATUS(status));
    return 0;
}
