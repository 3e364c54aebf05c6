#include "CheckProcess.h"

#include "ModelCheckProtocol.h"
#include "ModelError.h"
#include "ModelPreparation.h"
#include "RequestSocket.h"

#include <c10/core/CPUAllocator.h>
#include <torch/script.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace protocol = model_check_protocol;

// Room for the model above what the process has mapped when the check starts (the runtime's libraries
// and reservations): far more than a model that plays in real time needs, far less than a machine has.
constexpr std::uint64_t memoryAllowance = 4ull << 30;
// A model's tensors are read from the file and may be copied once more while the module is built.
constexpr std::uint64_t allowancePerFileByte = 4;

std::atomic<bool> memoryExhausted{false};

// _exit: neither the runtime's static destructors nor a sanitizer's exit-time checks can delay the end.
[[noreturn]] void finish()
{
    std::_Exit(0);
}

void sendAll(int socket, const std::string& text)
{
    for (size_t sent = 0; sent < text.size();)
    {
        const auto result = ::send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return;
        sent += static_cast<size_t>(result);
    }
}

// A module of our own, loaded in memory: it makes the runtime build what any load needs.
torch::jit::Module ownModule()
{
    torch::jit::Module module("Own");
    module.define(R"(
def forward_bt(self, x: Tensor, c: Tensor) -> Tensor:
    return torch.cat([x, c], 0)[0:2].contiguous()
)");
    std::stringstream saved;
    module.save(saved);
    return torch::jit::load(saved);
}

// Started before the check: ends the process once the app shuts its end of the check socket down (the app
// never writes on it), also while a model's call hangs.
void endWhenTheAppLetsGo(std::future<int> checkSocket)
{
    std::thread(
        [checkSocket = std::move(checkSocket)]() mutable
        {
            const int socket = checkSocket.get();
            char ignored = 0;
            while (::recv(socket, &ignored, 1, 0) < 0 && errno == EINTR)
            {
            }
            finish();
        })
        .detach();
}

std::uint64_t addressSpaceInUse()
{
    // The first figure of statm is the whole virtual size, in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    if (statm != nullptr)
    {
        if (std::fscanf(statm, "%llu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

void limitMemory(int modelFile)
{
    if (!protocol::limitsMemory)
        return;
    struct stat status
    {
    };
    const std::uint64_t fileBytes =
        ::fstat(modelFile, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    const rlim_t bytes = addressSpaceInUse() + memoryAllowance + allowancePerFileByte * fileBytes;
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_AS, &limit);
}

// Tensor memory comes from the runtime's allocator, everything else from operator new: a failure of
// either is noted, so a model (or a method the app lets fail) cannot hide that it ran out of memory.
class WatchedAllocator final : public c10::Allocator
{
public:
    explicit WatchedAllocator(c10::Allocator& allocator) : inner(allocator) {}

    c10::DataPtr allocate(size_t bytes) const override
    {
        try
        {
            return inner.allocate(bytes);
        }
        catch (...)
        {
            memoryExhausted = true;
            throw;
        }
    }

    c10::DeleterFnPtr raw_deleter() const override { return inner.raw_deleter(); }

private:
    c10::Allocator& inner;
};

void watchAllocations()
{
    static WatchedAllocator allocator(*c10::GetCPUAllocator());
    c10::SetCPUAllocator(&allocator, std::numeric_limits<std::uint8_t>::max());
    std::set_new_handler(
        []
        {
            memoryExhausted = true;
            throw std::bad_alloc();
        });
}

// The verdict, after the app's calls in the app's order: the load, the preparation, the latency.
std::string verdictOn(int modelFile, const protocol::Request& request)
{
    const auto refusal = [](const std::string& reason) { return protocol::refused + reason; };
    const auto memoryRefusal = [&]
    {
        return refusal("the model needs more memory than a check allows (" +
                       std::to_string(memoryAllowance >> 30) + " GiB above the runtime's own)");
    };

    torch::jit::Module module;
    try
    {
        module = torch::jit::load("/proc/self/fd/" + std::to_string(modelFile));
        module.train(false);
    }
    catch (const std::exception& error)
    {
        return memoryExhausted ? memoryRefusal() : refusal(describeModelError(error));
    }

    const auto preparation =
        model_preparation::prepare(module, request.sampleRate, request.blockSize,
                                   model_preparation::warmUpSeconds, [] { return false; });
    model_preparation::latency(module);
    if (memoryExhausted)
        return memoryRefusal();
    // The app would play on after a failed warm-up call and call the model again, unchecked.
    if (!preparation.warmUp.error.empty())
        return refusal(preparation.warmUp.error + "\nerror running the model");
    return std::string(1, protocol::accepted);
}
} // namespace

void prepareTheRuntime()
{
    for (const auto& op : torch::jit::getAllOperators())
        op->schema();
    ownModule();
}

void runCheckProcess(int requestSocket, int taken)
{
    const pid_t service = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != service)
        finish();
    std::signal(SIGCHLD, SIG_DFL);

    // Ahead of the request: a load and a run of our own module, and the thread that ends the check.
    {
        auto module = ownModule();
        // Any settings do: what is paid here is the first run in this process.
        model_preparation::prepare(module, 48000.0, 64, model_preparation::warmUpSeconds,
                                   [] { return false; });
    }
    std::promise<int> checkSocket;
    endWhenTheAppLetsGo(checkSocket.get_future());

    const auto received = receiveRequest(requestSocket);
    if (!received.open)
        finish();
    // Taken: the service forks the next check process; this one now lives as long as its check.
    const char takenMark = protocol::started;
    (void)::write(taken, &takenMark, 1);
    ::close(taken);
    ::close(requestSocket);
    ::prctl(PR_SET_PDEATHSIG, 0);
    if (!received.complete)
    {
        closeDescriptors(received);
        finish();
    }

    sendAll(received.checkSocket, std::string(1, protocol::started));
    checkSocket.set_value(received.checkSocket);
    limitMemory(received.modelFile);
    watchAllocations();
    sendAll(received.checkSocket, verdictOn(received.modelFile, received.request));
    // The verdict is whole: the app need not wait for this process's memory to be torn down.
    ::shutdown(received.checkSocket, SHUT_WR);
    finish();
}
