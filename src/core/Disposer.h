#pragma once

#include <functional>

namespace HushwaverCore
{
// Finishes destructions that cannot run on the thread that released the last
// reference: a thread the object owns itself and would have to join (a
// socket reader, a D-Bus event loop). One process-wide thread, started on
// first use, runs them in order; it is joined at exit once everything handed
// over is done.
namespace Disposer
{
void Dispose(std::function<void()> destruction);
// Waits until everything handed over so far has run. Never on the disposer's thread.
void Flush();
} // namespace Disposer
} // namespace HushwaverCore
