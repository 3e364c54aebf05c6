#include "access_log.h"

#include "http_date.h"
#include "log_line.h"

namespace varelon::server
{
namespace
{
// The line up to the size, which only the connection knows once it has sent the answer.
std::string lineBeforeSize(const Request& request, http::status status)
{
    const auto& header = request.header;
    const auto version = header.version();
    return (request.remoteHost.empty() ? "-" : request.remoteHost) + " - " +
           (request.userName.empty() ? "-" : escapeControlCharacters(request.userName)) + " [" +
           formatCommonLogTime(std::chrono::system_clock::to_time_t(request.arrival)) + "] \"" +
           std::string(header.method_string()) + " " + escapeControlCharacters(std::string(header.target())) +
           " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + "\" " +
           std::to_string(static_cast<unsigned>(status)) + " ";
}

/** One request's line, written when its connection reports what it sent, or else when the last copy
    of the answer is dropped.
*/
class PendingLine final : public DeliveryListener
{
public:
    PendingLine(std::string beforeSize, std::uint64_t wholeBody)
        : beforeSize(std::move(beforeSize)), wholeBody(wholeBody)
    {
    }

    ~PendingLine() override
    {
        try
        {
            delivered(wholeBody);
        }
        catch (...)
        {
            // Out of memory while dropping an answer: the line is lost, the connection goes on.
        }
    }

    void delivered(std::uint64_t bodyBytes) override
    {
        if (written)
            return;
        written = true;
        writeOutputLine(beforeSize + std::to_string(bodyBytes) + "\n");
    }

private:
    const std::string beforeSize;
    const std::uint64_t wholeBody;
    bool written = false;
};
} // namespace

std::string commonLogLine(const Request& request, http::status status, std::uint64_t bodyBytes)
{
    return lineBeforeSize(request, status) + std::to_string(bodyBytes) + "\n";
}

Handler accessLogLayer(Handler inner)
{
    return [inner = std::move(inner)](Request& request)
    {
        auto response = inner(request);
        const auto wholeBody = request.header.method() == http::verb::head ? 0 : response.body.size();
        response.delivery =
            std::make_shared<PendingLine>(lineBeforeSize(request, response.status), wholeBody);
        return response;
    };
}
} // namespace varelon::server
