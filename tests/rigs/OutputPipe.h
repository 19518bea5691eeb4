#pragma once

#include <chrono>
#include <string>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// Standard output as the service has it (unbuffered), on a pipe that the
// test reads or leaves full, for the life of the object. What a test checks
// it checks once the object is gone: a failure printed meanwhile would go
// into the pipe, or wait in front of it.
class OutputPipe
{
public:
    OutputPipe();
    ~OutputPipe();
    OutputPipe(const OutputPipe&) = delete;
    OutputPipe& operator=(const OutputPipe&) = delete;

    // Fills the pipe to its last byte; a write to it then waits.
    void Fill();

    // What the pipe holds now; a writer waiting in front of it goes on.
    std::string Drain();

    // Drains the pipe until what it gave holds the text, or the timeout
    // passes; returns all it gave.
    std::string DrainUntil(const std::string& text, std::chrono::milliseconds timeout = Patience);

private:
    int ends[2] = {-1, -1};
    int saved = -1;
};
} // namespace HushwaverRigs
