#include "DcFilter.h"

#include <cmath>

namespace
{
// Input within ±64, the loudest a model may give, keeps output and state within about ±900 (the response's
// absolute sum is below 14); anything beyond this holds no audio, and the feedback would ring with it for
// seconds.
constexpr float stateLimit = 1.0e4f;

bool withinLimit(float value)
{
    return std::abs(value) <= stateLimit; // false for NaN too
}
} // namespace

DcFilter::DcFilter(float a0_, float a1_, float a2_, float b1_, float b2_) noexcept
    : a0(a0_), a1(a1_), a2(a2_), b1(b1_), b2(b2_)
{
}

DcFilter::DcFilter(const DcFilter& other) noexcept
{
    copyCoefficientsFrom(other);
}

DcFilter& DcFilter::operator=(const DcFilter& other) noexcept
{
    if (this != &other)
    {
        copyCoefficientsFrom(other);
        z1 = z2 = 0.0f;
    }
    return *this;
}

void DcFilter::copyCoefficientsFrom(const DcFilter& other) noexcept
{
    const juce::SpinLock::ScopedLockType sl(other.lock);
    a0 = other.a0;
    a1 = other.a1;
    a2 = other.a2;
    b1 = other.b1;
    b2 = other.b2;
}

DcFilter DcFilter::forSampleRate(double sampleRate) noexcept
{
    DcFilter filter{0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    filter.setSampleRate(sampleRate);
    return filter;
}

void DcFilter::setSampleRate(double sampleRate) noexcept
{
    const juce::SpinLock::ScopedLockType sl(lock);
    const double k = std::tan(31.41592653589793 / sampleRate); // 10 Hz cut-off
    const double q = 0.1 * k;                                   // K / Q with Q = 10
    const double k2 = k * k;
    const double norm = 1.0 / ((q + 1.0) + k2);
    a0 = static_cast<float>(norm);
    a1 = static_cast<float>(-2.0 * norm);
    a2 = static_cast<float>(norm);
    b1 = static_cast<float>((2.0 * norm) * (k2 - 1.0));
    b2 = static_cast<float>(norm * ((1.0 - q) + k2));
}

float DcFilter::processSample(float x) noexcept
{
    constexpr float threshold = 1e-8f;
    float y = a0 * x + z1;
    if (!withinLimit(y))
    {
        clear();
        return 0.0f;
    }
    if (!(y < -threshold || y > threshold))
        y = 0.0f;
    z1 = (a1 * x - b1 * y) + z2;
    z2 = a2 * x - b2 * y;
    if (!withinLimit(z1) || !withinLimit(z2))
        clear();
    return y;
}

void DcFilter::clear() noexcept
{
    z1 = z2 = 0.0f;
}
