#pragma once

#include <cstdint>

/** The wire protocol between the app (ModelCheckService, checkModel) and varelon-model-checker.

    The app starts the checker once, with one end of a socket pair (SOCK_SEQPACKET) as its standard input:
    the request socket. Each check is one Request message that carries two descriptors (SCM_RIGHTS): the
    model's sealed copy, then the check socket, one end of a stream socket pair whose other end the app
    keeps. For each request the checker forks a process that writes `started` on the check socket, makes
    the app's calls and writes `accepted`, or `refused` followed by the reason, then ends. Once the app
    shuts its end down (a stop, a time-out, the app's end) the process ends at once. The end of the check
    socket tells the app the process has gone; its end without `started` means the request was lost (the
    checker itself had ended). The checker ends when the request socket is closed.
*/
namespace model_check_protocol
{
struct Request
{
    double sampleRate = 0.0;
    std::int32_t blockSize = 0;
};

constexpr int descriptorsPerRequest = 2;

constexpr char started = 'S';
constexpr char accepted = 'A';
constexpr char refused = 'R';

/** Whether a check runs under an address-space limit. Not in sanitizer builds: their runtime reserves
    terabytes of address space for its shadow memory, so no limit of the kind could tell a model's
    allocation from its own.
*/
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool limitsMemory = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool limitsMemory = false;
#else
constexpr bool limitsMemory = true;
#endif
#else
constexpr bool limitsMemory = true;
#endif
} // namespace model_check_protocol
