#pragma once

// Included by the targets whose code logs: under libFuzzer every log line is
// formatted (Trace) but goes nowhere. The corpus replay never calls it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/Logger.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::fflush(stdout);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0)
    {
        dup2(null, 1);
        close(null);
    }
    HushwaverCore::Logger::GetInstance().SetLevel(HushwaverCore::LogLevel::Trace);
    return 0;
}
