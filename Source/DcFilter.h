#pragma once

#include <juce_core/juce_core.h>

/** The 10 Hz second-order high-pass (Q = 10, bilinear transform) on each channel's wet signal.
    Copies share coefficients but keep state of their own.
*/
class DcFilter
{
public:
    DcFilter(float a0, float a1, float a2, float b1, float b2) noexcept;
    DcFilter(const DcFilter& other) noexcept;
    DcFilter& operator=(const DcFilter& other) noexcept;

    /** A filter with the coefficients for this sample rate and zero state. Any thread; allocates nothing. */
    static DcFilter forSampleRate(double sampleRate) noexcept;

    /** Recomputes the coefficients; the state is kept. Any thread but the audio thread; takes the lock. */
    void setSampleRate(double sampleRate) noexcept;

    /** Audio thread; never allocates or locks. Outputs within ±1e-8 become exactly 0. An output or state
        beyond ±1e4 (NaN and infinity included), which no audio produces, clears the state; such an output
        becomes 0.
    */
    float processSample(float x) noexcept;

    /** Zeroes the state. Not while the audio thread uses the filter. */
    void clear() noexcept;

    float a0, a1, a2, b1, b2;

private:
    void copyCoefficientsFrom(const DcFilter& other) noexcept;

    juce::SpinLock lock;
    float z1 = 0.0f, z2 = 0.0f;
};
