#include "ModelChecker.h"

#include "ModelCheckProtocol.h"
#include "ModelCheckService.h"
#include "ModelFile.h"

#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
namespace protocol = model_check_protocol;
using Clock = std::chrono::steady_clock;

// How often a stop request is looked at: a stopped check ends well within 50 ms.
constexpr auto pollInterval = std::chrono::milliseconds(20);
// A check process ends within milliseconds of being let go; this only bounds the wait for it.
constexpr auto endWait = std::chrono::milliseconds(25);
// The runtime's messages are short; a model cannot flood the log through them.
constexpr size_t maxMessageBytes = 64 * 1024;

ModelCheck refusal(std::string message)
{
    return {false, std::move(message)};
}

// Waits up to `wait` for bytes and appends what came; false once the socket has ended.
bool readSome(int socket, std::string& received, std::chrono::milliseconds wait)
{
    pollfd watched{socket, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(wait.count()) + 1) <= 0)
        return true;
    char buffer[4096];
    const auto count = ::read(socket, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR)
        return true;
    if (count <= 0)
        return false;
    const auto room = maxMessageBytes - std::min(maxMessageBytes, received.size());
    received.append(buffer, std::min(static_cast<size_t>(count), room));
    return true;
}

// Lets the check's process go, which ends it, and waits briefly for it to have gone.
void endCheck(int socket, std::string& received)
{
    ::shutdown(socket, SHUT_WR);
    const auto deadline = Clock::now() + endWait;
    if (!received.empty())
        while (Clock::now() < deadline && readSome(socket, received, endWait))
        {
        }
}

ModelCheck verdictOf(const std::string& received)
{
    if (received.size() >= 2 && received[0] == protocol::started)
    {
        if (received[1] == protocol::accepted && received.size() == 2)
            return {true, {}};
        if (received[1] == protocol::refused && received.size() > 2)
            return refusal(received.substr(2));
    }
    return refusal("the model checker crashed");
}

struct Awaited
{
    ModelCheck check;
    bool lost = false; // the request never reached a check process, or not in time
};

// Waits for the verdict until deadline; for the check to start (the request taken) until takeDeadline.
Awaited awaitVerdict(ModelCheckService& service, int socket, Clock::time_point deadline,
                     Clock::time_point takeDeadline, const std::function<bool()>& shouldStop)
{
    std::string received;
    bool taken = false;
    for (;;)
    {
        if (!taken && !received.empty())
        {
            taken = true;
            service.requestTaken();
        }
        const bool stop = shouldStop();
        const auto now = Clock::now();
        const bool untaken = received.empty() && now >= takeDeadline;
        if (stop || now >= deadline || untaken)
        {
            if (stop && received.empty())
                service.requestAbandoned();
            endCheck(socket, received);
            ::close(socket);
            return {refusal(stop ? "the model check was stopped" : "the model checker timed out"),
                    untaken && !stop};
        }
        const auto until = received.empty() ? std::min(deadline, takeDeadline) : deadline;
        const auto wait =
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(until - now), pollInterval);
        if (!readSome(socket, received, wait))
            break;
    }
    ::close(socket);
    return {verdictOf(received), received.empty()};
}
} // namespace

ModelCheck checkModel(const ModelFile& file, double sampleRate, int blockSize,
                      std::chrono::milliseconds timeLimit, const std::function<bool()>& shouldStop,
                      ModelCheckService* service)
{
    std::optional<ModelCheckService> ownService;
    if (service == nullptr)
        service = &ownService.emplace();

    const auto deadline = Clock::now() + timeLimit;
    // A service that ended after it took the request loses it, and one that stopped answering (stopped, or
    // stuck) leaves it untaken: either is replaced and asked once more (a service that took no request
    // within the whole time limit is replaced for the next check). A service's start-up (the runtime's)
    // counts against the time limit alone.
    for (int attempt = 0;; ++attempt)
    {
        std::string error;
        const int socket = service->submit(file, sampleRate, blockSize, error);
        if (socket < 0)
            return refusal(error);
        const auto takeDeadline = attempt == 0 && service->hasTakenRequests()
                                      ? std::min(deadline, Clock::now() + service->takeLimit.load())
                                      : deadline;
        auto awaited = awaitVerdict(*service, socket, deadline, takeDeadline, shouldStop);
        if (!awaited.lost || attempt > 0)
            return awaited.check;
        service->restart();
    }
}
