/*
 * Unit tests for three audio building blocks, run without a host. The queue tests check the full
 * and empty edges, first-in first-out order over several wraps of the ring, and a two-thread
 * producer and consumer run. The delay-line tests check the shortest and longest delays and clear.
 * The DC-filter tests check its coefficients at 48 kHz, its answer to steady and sine input, and
 * tiny, non-finite or huge samples, then clear and copying. Each test builds fresh objects, so no
 * test depends on another having run first.
 */
#include "DcFilter.h"
#include "DelayLine.h"
#include "LockFreeQueueCpp11.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace
{
using Queue = LockFreeQueueCpp11<float>;
// capacity is the number of items an empty queue accepts before refusing; the tests rely on
// exactly this many succeeding.
constexpr auto capacity = Queue::queueCapacity;

TEST(LockFreeQueue, RefusesWhenFullAndTakesExactlyOneMoreAfterOneDequeue)
{
    auto queue = std::make_unique<Queue>();
    for (std::uint64_t i = 0; i < capacity; ++i)
        ASSERT_TRUE(queue->tryEnqueue(static_cast<float>(i)));
    // With capacity items held, one more enqueue must fail rather than overwrite, and size must
    // report exactly capacity.
    EXPECT_FALSE(queue->tryEnqueue(-1.0f));
    EXPECT_EQ(queue->size(), capacity);

    float out = -1.0f;
    // The first value out is the oldest, 0, so dequeue takes from the front.
    ASSERT_TRUE(queue->tryDequeue(out));
    EXPECT_EQ(out, 0.0f);
    // One dequeue frees exactly one slot: the next enqueue fits and the one after it is refused
    // again.
    EXPECT_TRUE(queue->tryEnqueue(1.0f));
    EXPECT_FALSE(queue->tryEnqueue(2.0f));
}

TEST(LockFreeQueue, EmptyQueueYieldsNothingAndKeepsTheValueOut)
{
    auto queue = std::make_unique<Queue>();
    float out = 7.0f;
    // A failed dequeue must leave out untouched, which is why out starts at 7 rather than at a
    // value a dequeue could write.
    EXPECT_FALSE(queue->tryDequeue(out));
    EXPECT_EQ(out, 7.0f);
    EXPECT_EQ(queue->size(), 0u);

    queue->tryEnqueue(3.0f);
    // After clear the queue is empty yet still usable: a new value goes in and comes back as the
    // only item.
    queue->clear();
    EXPECT_EQ(queue->size(), 0u);
    EXPECT_FALSE(queue->tryDequeue(out));
    ASSERT_TRUE(queue->tryEnqueue(5.0f));
    ASSERT_TRUE(queue->tryDequeue(out));
    EXPECT_EQ(out, 5.0f);
}

TEST(LockFreeQueue, KeepsOrderAcrossManyLapsOfTheRing)
{
    auto queue = std::make_unique<Queue>();
    float next = 0.0f;
    float expected = 0.0f;
    // Keep it roughly half full while the positions run past three laps.
    for (std::uint64_t step = 0; step < 3 * capacity; ++step)
    {
        ASSERT_TRUE(queue->tryEnqueue(next++));
        // Dequeue only once size passes capacity / 2, so the count swings between half and half
        // plus one. For example, with a capacity of 8 the queue holds 5 after each enqueue and 4
        // after each dequeue.
        if (queue->size() > capacity / 2)
        {
            float out = 0.0f;
            ASSERT_TRUE(queue->tryDequeue(out));
            ASSERT_EQ(out, expected++);
        }
    }
    float out = 0.0f;
    // Drain what is left; expected must end equal to next, so every enqueued value came out once
    // and in order.
    while (queue->tryDequeue(out))
        ASSERT_EQ(out, expected++);
    EXPECT_EQ(expected, next);
}

TEST(LockFreeQueue, OneProducerAndOneConsumerLoseAndReorderNothing)
{
    auto queue = std::make_unique<Queue>();
    constexpr int count = 1 << 21; // many laps, with the ring often full or empty
    // The producer retries each value until it fits, so no value is skipped while the ring is
    // full. Values wrap at 1000000, which keeps each one an integer that float stores exactly, so
    // the == comparison is exact.
    std::thread producer([&] {
        for (int i = 0; i < count;)
            if (queue->tryEnqueue(static_cast<float>(i % 1000000)))
                ++i;
    });
    int received = 0;
    bool inOrder = true;
    // The consumer spins on the test thread. inOrder records a mismatch instead of asserting,
    // because an ASSERT would return with the producer still joinable, and destroying a joinable
    // std::thread calls std::terminate.
    while (received < count)
    {
        float out = 0.0f;
        if (queue->tryDequeue(out))
        {
            inOrder = inOrder && out == static_cast<float>(received % 1000000);
            ++received;
        }
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    // After join, every value has been consumed, so the queue must report empty.
    EXPECT_EQ(queue->size(), 0u);
}

TEST(DelayLine, ZeroDelayGivesTheInputAndTheLongestDelayTheOldestSample)
{
    DelayLine line;
    // A delay of 0 returns the sample being written on that same call.
    EXPECT_EQ(line.processSample(0.25f, 0.0f), 0.25f);

    // Cleared first, so every read before the 1.0 comes back is silence.
    line.clear();
    // longest is ringSize - 1. The 1.0 written on the first call must come out exactly longest
    // calls later, after longest - 1 zeros. For example, with longest 3: call 1 writes 1.0 and
    // returns 0, calls 2 and 3 return 0, and call 4 returns 1.0.
    const int longest = DelayLine::ringSize - 1;
    EXPECT_EQ(line.processSample(1.0f, static_cast<float>(longest)), 0.0f);
    for (int i = 1; i < longest; ++i)
        ASSERT_EQ(line.processSample(0.5f, static_cast<float>(longest)), 0.0f) << i;
    EXPECT_EQ(line.processSample(0.5f, static_cast<float>(longest)), 1.0f);
}

TEST(DelayLine, ClearForgetsEverything)
{
    DelayLine line;
    for (int i = 0; i < 100; ++i)
        line.processSample(1.0f, 0.0f);
    line.clear();
    // Without clear, delays of 1, 50 and 99 would all reach samples of 1.0 written above, so a
    // zero from each shows the whole buffer was reset.
    for (int delay : {1, 50, 99})
        EXPECT_EQ(line.processSample(0.0f, static_cast<float>(delay)), 0.0f);
}

TEST(DcFilter, CoefficientsAt48kHz)
{
    // Expected float coefficients at 48000 Hz. a0 equals a2, and a1 is about -2 times a0
    // (-1.99986827 against 1.99986827), which puts the numerator's zeros at DC.
    const auto filter = DcFilter::forSampleRate(48000.0);
    EXPECT_FLOAT_EQ(filter.a0, 0.999934137f);
    EXPECT_FLOAT_EQ(filter.a1, -1.99986827f);
    EXPECT_FLOAT_EQ(filter.a2, 0.999934137f);
    EXPECT_FLOAT_EQ(filter.b1, -1.99986744f);
    EXPECT_FLOAT_EQ(filter.b2, 0.999869108f);
}

TEST(DcFilter, RemovesDcAndPassesAudio)
{
    auto filter = DcFilter::forSampleRate(48000.0);
    float last = 1.0f;
    // Five seconds of constant 1.0 let the start-up transient die away before the last output is
    // checked.
    for (int i = 0; i < 48000 * 5; ++i)
        last = filter.processSample(1.0f);
    // Not exactly 0: the float coefficients leave a DC gain of a few thousandths.
    EXPECT_NEAR(last, 0.0f, 1e-2f);

    auto fresh = DcFilter::forSampleRate(48000.0);
    float peak = 0.0f;
    for (int i = 0; i < 48000; ++i)
    {
        // A 1 kHz unit sine at 48 samples per cycle. Only the last 1000 samples, about 20 cycles,
        // are measured, so the transient is skipped, and their peak must stay within 1% of 1.
        const float y = fresh.processSample(std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i) / 48000.0f));
        if (i >= 47000)
            peak = std::max(peak, std::abs(y));
    }
    EXPECT_NEAR(peak, 1.0f, 0.01f);
}

TEST(DcFilter, FlushesTinyOutputsAndClearsAStateBeyondAnyAudio)
{
    // Outputs of magnitude 1e-8 must come out as exactly zero, for either sign.
    EXPECT_EQ(DcFilter::forSampleRate(48000.0).processSample(1e-8f), 0.0f);
    EXPECT_EQ(DcFilter::forSampleRate(48000.0).processSample(-1e-8f), 0.0f);

    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
          -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::max(), 1.0e20f, -1.0e6f})
    {
        // For each bad input (NaN, both infinities, float max, 1e20 and -1e6), that call's output
        // must stay within 1.0. The next output must also match a new filter's, meaning the state
        // was reset instead of keeping the value.
        SCOPED_TRACE(bad);
        auto filter = DcFilter::forSampleRate(48000.0);
        // One ordinary sample first gives the filter nonzero state, so a reset can be seen.
        filter.processSample(0.5f);
        EXPECT_LE(std::abs(filter.processSample(bad)), 1.0f);
        // Cleared, the filter starts afresh on the very next sample, as a new one would.
        EXPECT_EQ(filter.processSample(0.1f), DcFilter::forSampleRate(48000.0).processSample(0.1f));
        // A thousand more samples must stay finite, so no NaN or infinity is left in the state.
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(std::isfinite(filter.processSample(0.5f)));
    }
}

TEST(DcFilter, KeepsTheLoudestAudioAtItsResonance)
{
    // 10 Hz at 64 (the loudest a model may give) rises to almost Q = 10 times that; none of it is cut.
    auto filter = DcFilter::forSampleRate(48000.0);
    float peak = 0.0f;
    for (int i = 0; i < 48000 * 4; ++i)
    {
        const float y = filter.processSample(
            64.0f * std::sin(2.0f * 3.14159265f * 10.0f * static_cast<float>(i) / 48000.0f));
        // Only the fourth second is measured, after the resonance has built up; 600 is just under
        // 10 × 64 = 640.
        if (i >= 48000 * 3)
            peak = std::max(peak, std::abs(y));
    }
    EXPECT_GT(peak, 600.0f);
}

TEST(DcFilter, ClearForgetsThePast)
{
    auto filter = DcFilter::forSampleRate(48000.0);
    for (int i = 0; i < 100; ++i)
        filter.processSample(1.0e20f);
    // Whatever the 1e20 inputs left behind, clear must make the next output equal to a newly built
    // filter's.
    filter.clear();
    EXPECT_EQ(filter.processSample(0.25f), DcFilter::forSampleRate(48000.0).processSample(0.25f));
}

TEST(DcFilter, CopiesKeepStateOfTheirOwn)
{
    const auto prototype = DcFilter::forSampleRate(44100.0);
    // Both are copies of one prototype. Running left must change neither right nor the prototype,
    // so each copy carries its own state.
    auto left = prototype;
    auto right = prototype;
    left.processSample(1.0f);
    left.processSample(1.0f);
    auto fresh = prototype;
    // right has not run yet, so its first output must match a fresh copy's even after left has
    // processed two samples.
    EXPECT_EQ(right.processSample(0.3f), fresh.processSample(0.3f));
    // Processing leaves the copied coefficients unchanged.
    EXPECT_FLOAT_EQ(left.a0, prototype.a0);
}
} // namespace
