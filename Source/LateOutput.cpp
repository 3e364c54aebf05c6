/*
 * Counts, per channel, the output samples that late blocks still owe, and drops them from the
 * output queues as they arrive.
 */
#include "LateOutput.h"

#include <algorithm>

void LateOutput::forget() noexcept
{
    owed.fill(0);
}

bool LateOutput::hasRoomFor(std::uint64_t numSamples) const noexcept
{
    const auto mostOwed = *std::max_element(owed.begin(), owed.end());
    // With 512-sample blocks, a backlog of 1024 passes and 1025 does not. The second test keeps
    // the subtraction in the third from wrapping.
    return mostOwed <= maxOwedBlocks * numSamples && mostOwed <= maxOwedSamples &&
           numSamples <= maxOwedSamples - mostOwed;
}

void LateOutput::owe(std::size_t channel, std::uint64_t numSamples) noexcept
{
    owed[channel] += numSamples;
}

bool LateOutput::dropArrived(Queues& outputQueues) noexcept
{
    bool settled = true;
    for (std::size_t channel = 0; channel < channels; ++channel)
    {
        float dropped = 0.0f;
        while (owed[channel] > 0 && outputQueues[channel]->tryDequeue(dropped))
            --owed[channel];
        settled = settled && owed[channel] == 0;
    }
    return settled;
}
