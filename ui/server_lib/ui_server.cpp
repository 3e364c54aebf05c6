#include "ui_server.h"

#include "server/server.h"

#include <memory>

namespace
{
// The current instance; the caller serialises every call, so nothing guards it.
std::unique_ptr<varelon::server::Server> current;

// No C++ exception may cross the C boundary: any escaping failure is reported as -1.
template <typename Function> int64_t guarded(Function&& function) noexcept
{
    try
    {
        return function();
    }
    catch (...)
    {
        return -1;
    }
}
} // namespace

extern "C" int64_t uiLoadServer(UiServerText publicFolder)
{
    return guarded(
        [&]() -> int64_t
        {
            current = std::make_unique<varelon::server::Server>();
            if (publicFolder.size < 0 || (publicFolder.data == nullptr && publicFolder.size > 0))
                return -1;
            const std::string folder(publicFolder.data == nullptr ? "" : publicFolder.data,
                                     static_cast<std::size_t>(publicFolder.size));
            return current->Load(folder).empty() ? 1 : -1;
        });
}

extern "C" int64_t uiStartServerOnPort(int64_t port)
{
    return guarded([&]() -> int64_t { return current == nullptr ? -1 : current->Start(port); });
}

extern "C" int64_t uiStartServer(void)
{
    return uiStartServerOnPort(-1);
}

extern "C" int64_t uiStopServer(void)
{
    return guarded([]() -> int64_t { return current == nullptr || current->Stop().empty() ? 1 : -1; });
}
