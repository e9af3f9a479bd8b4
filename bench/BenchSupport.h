// What every benchmark needs around its measurements: the clock, and the fixture makers and peer
// tools it runs through the shell.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

// Seconds since AStart on the monotonic clock.
inline double Seconds(std::chrono::steady_clock::time_point AStart)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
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
