#pragma once

#include <atomic>
#include <thread>
#include <vector>

/** Threads that spin at normal priority for as long as this object lives: the other programs of a busy
    machine. The destructor stops and joins them.
*/
class BusyThreads
{
public:
    explicit BusyThreads(int count);
    ~BusyThreads();

private:
    std::atomic<bool> stopped{false};
    std::vector<std::thread> threads;
};
