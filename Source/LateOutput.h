#pragma once

#include "LockFreeQueueCpp11.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

/** The audio thread's account of model output that nobody will play: the output of blocks that went
    silent because it came late. It is dropped as it arrives, together with the dry samples those blocks
    dropped already, so the blocks after a late one play at the reported latency again.

    Every sample fed to the model comes back as exactly one output sample per channel (the inference job
    queues silence for a block that fails), or is emptied away by a queue reset, which makes the account
    forget what it owed.

    Audio thread only; never allocates, locks or blocks. Owned by the processor.
*/
class LateOutput
{
public:
    using Queues = std::vector<std::unique_ptr<LockFreeQueueCpp11<float>>>;

    static constexpr std::size_t channels = 2;
    /** The most output that may be owed before blocks stop going to the model, however long they are: well
        within the queues.
    */
    static constexpr std::uint64_t maxOwedSamples = LockFreeQueueCpp11<float>::queueCapacity / 2;

    /** The most blocks of output a model may owe and still be given the next block. A model further behind
        (stopped for a while, or slower than real time) gets no input until it has caught up: a block queued
        behind its backlog would be late as well, and each one would keep the model behind for longer, so
        that after a stall of many blocks a model busy for most of each block would stay silent for many
        times the stall's length.
    */
    static constexpr std::uint64_t maxOwedBlocks = 2;

    /** The queues were emptied: nothing is owed any more. */
    void forget() noexcept;

    /** Whether a block of numSamples may still go to the model: it owes no more than maxOwedBlocks such
        blocks, and its backlog stays within maxOwedSamples. A block that may not is silent.
    */
    bool hasRoomFor(std::uint64_t numSamples) const noexcept;

    /** This many samples of one channel's output were not there when they were due: drop them on arrival. */
    void owe(std::size_t channel, std::uint64_t numSamples) noexcept;

    /** Drops what has arrived of the owed output; true when nothing is owed any more. */
    bool dropArrived(Queues& outputQueues) noexcept;

private:
    std::array<std::uint64_t, channels> owed{};
};
