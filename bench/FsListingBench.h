// The runner of the reader benchmarks: fs-listing and a peer tool (fls, icat, a plain read) run
// as child processes on one image in one run, the image warm in the page cache, alternating,
// best of three; both times and their ratio are printed. A reader's benchmark is a small program
// that makes its image in the scratch folder and calls CompareWithPeer; fs-listing's own
// overhead figures use RunCommand.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct TCommandRun
{
    double Seconds = 0;
    // The exit status; -1 when the program could not be started or ended by a signal.
    int Status = -1;
    std::string Errors;
};

// Runs ACommand (a program and its arguments, found on PATH) with its output into the file
// AOutput (/dev/null to drop it) and its error output into AErrorFile, which is read back.
inline TCommandRun RunCommand(const std::vector<std::string>& ACommand, const std::string& AOutput,
                              const std::string& AErrorFile)
{
    TCommandRun Result;
    if (ACommand.empty())
        return Result;
    std::vector<char*> Arguments;
    for (const std::string& Argument : ACommand)
        Arguments.push_back(const_cast<char*>(Argument.c_str()));
    Arguments.push_back(nullptr);
    const auto Start = std::chrono::steady_clock::now();
    const pid_t Child = fork();
    if (Child < 0)
        return Result;
    if (Child == 0) {
        const int Output = open(AOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int Errors = open(AErrorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (Output < 0 || Errors < 0 || dup2(Output, STDOUT_FILENO) < 0 || dup2(Errors, STDERR_FILENO) < 0)
            _exit(127);
        execvp(Arguments[0], Arguments.data());
        _exit(127);
    }
    int Status = 0;
    while (waitpid(Child, &Status, 0) < 0) {
    }
    Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    Result.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    std::ifstream Errors(AErrorFile, std::ios::binary);
    Result.Errors.assign(std::istreambuf_iterator<char>(Errors), std::istreambuf_iterator<char>());
    return Result;
}

// Times AOurs (fs-listing ... IMAGE) against APeer (the peer tool on the same image): one untimed
// run of each warms the page cache, then ARounds rounds of both, alternating. Prints
//   NAME-ours: SECONDS s (best of ARounds)
//   NAME-peer: SECONDS s (best of ARounds)
//   NAME: RATIO ratio (target <= ATARGET)
// the ratio being our time over theirs (lower is better). AScratch holds the outputs. False when
// a run fails (its error output goes to stderr).
inline bool CompareWithPeer(const std::string& AName, const std::vector<std::string>& AOurs,
                            const std::vector<std::string>& APeer, double ATarget, const std::string& AScratch,
                            int ARounds = 3)
{
    const std::string Output = AScratch + "/" + AName + ".out";
    const std::string Errors = AScratch + "/" + AName + ".err";
    double BestOurs = std::numeric_limits<double>::infinity();
    double BestPeer = std::numeric_limits<double>::infinity();
    for (int Round = 0; Round <= ARounds; ++Round) {
        for (const auto* Command : {&AOurs, &APeer}) {
            const TCommandRun Run = RunCommand(*Command, Output, Errors);
            if (Run.Status != 0) {
                std::fprintf(stderr, "%s: %s failed (status %d): %s\n", AName.c_str(), Command->front().c_str(),
                             Run.Status, Run.Errors.c_str());
                return false;
            }
            // Round 0 only warms the cache.
            if (Round > 0)
                (Command == &AOurs ? BestOurs : BestPeer) =
                    std::min(Command == &AOurs ? BestOurs : BestPeer, Run.Seconds);
        }
    }
    std::printf("%s-ours: %.3f s (best of %d)\n", AName.c_str(), BestOurs, ARounds);
    std::printf("%s-peer: %.3f s (best of %d)\n", AName.c_str(), BestPeer, ARounds);
    std::printf("%s: %.2f ratio (target <= %g)\n", AName.c_str(), BestOurs / BestPeer, ATarget);
    return true;
}
