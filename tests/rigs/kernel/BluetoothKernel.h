#pragma once

#include <cstddef>

// For the tests that link the kernel stand-in: how many Bluetooth connects it
// holds in progress now (earbuds out of reach), not counting those whose
// callers have closed their socket.
extern "C" size_t HushwaverBtKernelConnectsHeld();
