// What every benchmark needs around its measurements: the clock, and the fixture makers and peer
// tools it runs through the shell.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

// Seconds since AStart on the monotonic clock.
inline double Seconds(std::chrono::steady_clock::time_point AStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

// The cores this process may run on (taskset narrows them) and the cores of the machine: the
// facts beside a figure that depends on them.
inline std::string CoreFacts()
{
    cpu_set_t Set;
    CPU_ZERO(&Set);
    const int Usable = sched_getaffinity(0, sizeof Set, &Set) == 0 ? CPU_COUNT(&Set) : -1;
    const long Online = sysconf(_SC_NPROCESSORS_ONLN);
    return std::to_string(Usable) + " of " + std::to_string(Online) + " cores";
}

// The facts beside a figure against a peer: the peer's speed and ours, and the cores, as in
// "; pread 9000 MiB/s, ours 8000 MiB/s, 6 of 8 cores".
inline std::string SpeedFacts(const std::string& APeer, double APeerMiBPerSecond, double AOursMiBPerSecond)
{
    char Text[160];
    std::snprintf(Text, sizeof Text, "; %s %.0f MiB/s, ours %.0f MiB/s, ", APeer.c_str(), APeerMiBPerSecond,
                  AOursMiBPerSecond);
    return Text + CoreFacts();
}

// The better of ABest and the time of a timed run. A run that failed (a negative time) ends the
// benchmark with a message naming it: no figure is printed from a failed run.
inline double BestTime(double ABest, double ATime, const std::string& AWhat)
{
    if (ATime < 0) {
        std::fprintf(stderr, "%s failed: no figure is given\n", AWhat.c_str());
        std::exit(1);
    }
    return std::min(ABest, ATime);
}

// AText as one shell word: single-quoted, its own single quotes escaped.
inline std::string Quote(const std::string& AText)
{
    std::string Result = "'";
    for (char C : AText)
        Result += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Result + "'";
}

// Runs ACommand through the shell; True when it exited with 0.
inline bool Run(const std::string& ACommand)
{
    const int Status = std::system(ACommand.c_str());
    return Status != -1 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}
