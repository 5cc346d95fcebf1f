// Submission figures against the machine's floor, and the submit command's
// own start against a bare program.
//
//   floor_bench submission DIR SERIAL PER SERIAL_RATE PARALLEL_RATE [FLOOR1 FLOOR8]
//       Measures the start-and-sync floor (bench_floor.h) in DIR: SERIAL
//       iterations in one loop, and PER in each of eight loops side by
//       side; or takes the floors given (per second, measured by "floor"
//       in rounds between the submissions').  The submission rates
//       (jobs/s: SERIAL submissions one after the other, 8 x PER in eight
//       loops) must be at least half of their floor.
//   floor_bench floor DIR N LOOPS
//       Prints the seconds that LOOPS loops side by side of N iterations of
//       the floor take in DIR.
//   floor_bench start SUBMIT BARE DIR N
//       N starts of the bare program BARE (a main that returns, linked with
//       the submit command's libraries) and N runs of SUBMIT up to its
//       connection, in DIR with "-c DIR/none one.jcf" (no schedd there: it
//       tries to connect to ask for the job number, reads the job command
//       file and its executable, tries once more and fails).  The submit
//       command's start may cost at most twice the bare program's.
// Prints each figure beside its goal; exits 1 when one misses or a run
// fails.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_floor.h"
#include "bench_goal.h"

namespace {

int submission(const std::string& dir, int serial, int per, double serialRate, double parallelRate, double floor1,
               double floor8) {
    if (floor1 <= 0) floor1 = benchfloor::startSyncFloor(dir, serial, 1);
    if (floor8 <= 0) floor8 = benchfloor::startSyncFloor(dir, per, 8);
    if (floor1 <= 0 || floor8 <= 0) {
        std::fprintf(stderr, "floor_bench: the floor loop failed in %s\n", dir.c_str());
        return 1;
    }
    std::printf("figure  %-44s %10.1f /s\n", "floor: start /bin/true + fdatasync, serial", floor1);
    std::printf("figure  %-44s %10.1f /s\n", "floor: the same in 8 loops", floor8);
    std::printf("figure  %-44s %10.3f\n", "serial submissions / serial floor", serialRate / floor1);
    std::printf("figure  %-44s %10.3f\n", "8 loops of submissions / parallel floor", parallelRate / floor8);
    BenchGoals goals;
    goals.atLeast("serial submissions", serialRate, 0.5 * floor1, " jobs/s");
    goals.atLeast("8 loops of submissions", parallelRate, 0.5 * floor8, " jobs/s");
    return goals.finish();
}

// Mean milliseconds of one run of argv in dir; the run must exit `want`.
double runMs(const char* dir, const std::vector<const char*>& argv, int n, int want) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
            if (chdir(dir) != 0) _exit(126);
            execv(argv[0], const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        int st = 0;
        if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != want) {
            std::fprintf(stderr, "floor_bench: %s exited with %d, not %d\n", argv[0],
                         WIFEXITED(st) ? WEXITSTATUS(st) : -1, want);
            return -1;
        }
    }
    return benchfloor::secondsSince(t0) * 1000 / n;
}

int start(const char* submit, const char* bare, const char* dir, int n) {
    const std::string none = std::string(dir) + "/none";
    // Alternating rounds, so that both see the same machine.
    double bareMs = 0, submitMs = 0;
    for (int round = 0; round < 4; ++round) {
        const double b = runMs(dir, {bare, nullptr}, n / 4, 0);
        const double s = runMs(dir, {submit, "-c", none.c_str(), "one.jcf", nullptr}, n / 4, 1);
        if (b < 0 || s < 0) return 1;
        bareMs += b / 4;
        submitMs += s / 4;
    }
    std::printf("figure  %-44s %10.3f ms\n", "start of the bare program", bareMs);
    std::printf("figure  %-44s %10.3f ms\n", "tqsubmit up to its first connection", submitMs);
    BenchGoals goals;
    goals.atMost("tqsubmit's start", submitMs, 2 * bareMs, " ms");
    return goals.finish();
}

} // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "submission" && (argc == 7 || argc == 9))
        return submission(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atof(argv[5]), std::atof(argv[6]),
                          argc == 9 ? std::atof(argv[7]) : 0, argc == 9 ? std::atof(argv[8]) : 0);
    if (cmd == "floor" && argc == 5 && std::atoi(argv[3]) > 0 && std::atoi(argv[4]) > 0) {
        const int n = std::atoi(argv[3]), loops = std::atoi(argv[4]);
        const double rate = benchfloor::startSyncFloor(argv[2], n, loops);
        if (rate <= 0) {
            std::fprintf(stderr, "floor_bench: the floor loop failed in %s\n", argv[2]);
            return 1;
        }
        std::printf("%.6f\n", n * static_cast<double>(loops) / rate);
        return 0;
    }
    if (cmd == "start" && argc == 6 && std::atoi(argv[5]) >= 4)
        return start(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    std::fprintf(stderr,
                 "usage: floor_bench submission DIR SERIAL PER SERIAL_RATE PARALLEL_RATE [FLOOR1 FLOOR8]\n"
                 "       floor_bench floor DIR N LOOPS\n"
                 "       floor_bench start SUBMIT BARE DIR N\n");
    return 2;
}
