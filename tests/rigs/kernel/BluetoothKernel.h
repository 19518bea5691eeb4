#pragma once

#include <cstddef>

// For the tests that link the kernel stand-in: how many Bluetooth connects it
// holds in progress now (earbuds out of reach), not counting those whose
// callers have closed their socket.
extern "C" size_t HushwaverBtKernelConnectsHeld();
// How many times, since the process began, a poll returned a lost link
// among its ready descriptors: each a wake of a thread that waits on one.
extern "C" size_t HushwaverBtKernelLostLinkWakes();
