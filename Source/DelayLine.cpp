/*
 * Stores each input in a fixed ring and returns an earlier sample, interpolated between two
 * neighbours; clear zeroes the ring and rewinds.
 */
#include "DelayLine.h"

#include <algorithm>

namespace
{
int wrapIndex(int index, int size) noexcept
{
    // The remainder keeps the dividend's sign, so -3 becomes 95997 in a 96000 ring.
    const int r = index % size;
    return r < 0 ? r + size : r;
}
} // namespace

DelayLine::DelayLine() : buffer(static_cast<size_t>(ringSize), 0.0f) {}

float DelayLine::processSample(float x, float delay) noexcept
{
    const int d = static_cast<int>(delay);
    const float frac = delay - static_cast<float>(d);
    const int r0 = wrapIndex(writeIndex - d, size);
    const int r1 = wrapIndex(writeIndex - d - 1, size);

    // Written first, so a delay of 0 gives the input back.
    buffer[static_cast<size_t>(writeIndex)] = x;
    // A delay of 2.25 gives 0.75 of the sample two back plus 0.25 of the sample three back.
    const float y = buffer[static_cast<size_t>(r0)] * (1.0f - frac) + buffer[static_cast<size_t>(r1)] * frac;
    writeIndex = (writeIndex + 1) % size;
    return y * gain;
}

void DelayLine::clear() noexcept
{
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
}
