#pragma once

#include <juce_core/juce_core.h>

#include <deque>

/** How often a helper process that keeps ending may be started again: at most maxRestarts in any
    period, so a page that crashes its helper every time costs a few starts a minute, not a loop.

    Any thread, one at a time. Times are juce::Time::getMillisecondCounter() values; the counter's
    wrap-around is harmless.
*/
class HelperRestartLimit
{
public:
    HelperRestartLimit(int maxRestartsToAllow, juce::uint32 periodInMilliseconds)
        : maxRestarts(maxRestartsToAllow), period(periodInMilliseconds)
    {
    }

    /** How long to wait from now before the next restart is allowed; 0 when it is allowed now. */
    juce::uint32 millisecondsToWait(juce::uint32 now)
    {
        while (!restarts.empty() && now - restarts.front() >= period)
            restarts.pop_front();

        return (int)restarts.size() < maxRestarts ? 0 : restarts.front() + period - now;
    }

    /** Counts a restart made now. */
    void noteRestart(juce::uint32 now) { restarts.push_back(now); }

private:
    const int maxRestarts;
    const juce::uint32 period;
    std::deque<juce::uint32> restarts;
};
