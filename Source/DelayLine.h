#pragma once

#include <vector>

/** The dry-path delay: a ring of 96000 samples (2 s at 48 kHz), allocated once. */
class DelayLine
{
public:
    DelayLine();

    /** Audio thread; never allocates or locks. Writes x, then reads the sample `delay` calls back
        (fractional delays interpolate linearly). The delay must lie in 0 .. 95999.
    */
    float processSample(float x, float delay) noexcept;

    /** Zeroes the ring. Not while the audio thread uses it. */
    void clear() noexcept;

    static constexpr int ringSize = 96000;

private:
    int size = ringSize;
    float gain = 1.0f;
    std::vector<float> buffer;
    int writeIndex = 0;
};
