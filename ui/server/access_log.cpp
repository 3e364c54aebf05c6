#include "access_log.h"

#include "http_date.h"
#include "log_line.h"

namespace varelon::server
{
namespace
{
// The line up to the status, which only the connection knows for sure once it has sent an answer.
std::string lineBeforeStatus(const Request& request)
{
    const auto& header = request.header;
    const auto version = header.version();
    return (request.remoteHost.empty() ? "-" : request.remoteHost) + " - " +
           (request.userName.empty() ? "-" : escapeControlCharacters(request.userName)) + " [" +
           formatCommonLogTime(std::chrono::system_clock::to_time_t(request.arrival)) + "] \"" +
           std::string(header.method_string()) + " " + escapeControlCharacters(std::string(header.target())) +
           " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + "\" ";
}

std::string statusAndSize(http::status status, std::uint64_t bodyBytes)
{
    return std::to_string(static_cast<unsigned>(status)) + " " + std::to_string(bodyBytes) + "\n";
}

/** One request's line, written when its connection reports what it sent, or else when the last copy
    of the answer is dropped.
*/
class PendingLine final : public DeliveryListener
{
public:
    PendingLine(std::string beforeStatus, http::status status, std::uint64_t wholeBody)
        : beforeStatus(std::move(beforeStatus)), status(status), wholeBody(wholeBody)
    {
    }

    ~PendingLine() override
    {
        try
        {
            delivered(status, wholeBody);
        }
        catch (...)
        {
            // Out of memory while dropping an answer: the line is lost, the connection goes on.
        }
    }

    void delivered(http::status sentStatus, std::uint64_t bodyBytes) override
    {
        if (written)
            return;
        written = true;
        writeOutputLine(beforeStatus + statusAndSize(sentStatus, bodyBytes));
    }

private:
    const std::string beforeStatus;
    const http::status status;
    const std::uint64_t wholeBody;
    bool written = false;
};
} // namespace

std::string commonLogLine(const Request& request, http::status status, std::uint64_t bodyBytes)
{
    return lineBeforeStatus(request) + statusAndSize(status, bodyBytes);
}

Handler accessLogLayer(Handler inner)
{
    return [inner = std::move(inner)](Request& request)
    {
        auto response = inner(request);
        const auto wholeBody = request.header.method() == http::verb::head ? 0 : response.body.size();
        response.delivery =
            std::make_shared<PendingLine>(lineBeforeStatus(request), response.status, wholeBody);
        return response;
    };
}
} // namespace varelon::server
