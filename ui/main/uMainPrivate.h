// What the units of the main window share: text conversion and the guards of a block.
#pragma once

#include "uInterfaceFunc.h"

#include <QString>

#include <functional>
#include <string>
#include <utility>

inline QString ToQString(const std::string& AText)
{
    return QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size()));
}

// Runs the end of a bracket however the block it closes is left.
class TScopeGuard
{
public:
    explicit TScopeGuard(std::function<void()> AOnExit) : FOnExit(std::move(AOnExit)) {}
    ~TScopeGuard()
    {
        if (FOnExit)
            Guarded(FOnExit)();
    }
    TScopeGuard(const TScopeGuard&) = delete;
    TScopeGuard& operator=(const TScopeGuard&) = delete;

private:
    std::function<void()> FOnExit;
};

// Sets a flag for the time of a block.
class TFlagGuard
{
public:
    explicit TFlagGuard(bool& AFlag) : FFlag(AFlag) { FFlag = true; }
    ~TFlagGuard() { FFlag = false; }
    TFlagGuard(const TFlagGuard&) = delete;
    TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
    bool& FFlag;
};
