/*
 * Starts count threads that spin on one shared stop flag until the destructor sets the flag and
 * joins them.
 */
#include "BusyThreads.h"

BusyThreads::BusyThreads(int count)
{
    for (int i = 0; i < count; ++i)
        threads.emplace_back(
            [this]
            {
                while (!stopped.load(std::memory_order_relaxed))
                {
                }
            });
}

BusyThreads::~BusyThreads()
{
    stopped = true;
    for (auto& thread : threads)
        thread.join();
}
