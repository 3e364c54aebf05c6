#include "access_log.h"

#include "http_date.h"
#include "log_line.h"

namespace varelon::server
{
std::string commonLogLine(const Request& request, const Response& response)
{
    const auto& header = request.header;
    const auto bodyBytes = header.method() == http::verb::head ? 0 : response.body.size();
    const auto version = header.version();
    return (request.remoteHost.empty() ? "-" : request.remoteHost) + " - " +
           (request.userName.empty() ? "-" : escapeControlCharacters(request.userName)) + " [" +
           formatCommonLogTime(std::chrono::system_clock::to_time_t(request.arrival)) + "] \"" +
           std::string(header.method_string()) + " " + escapeControlCharacters(std::string(header.target())) +
           " HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) + "\" " +
           std::to_string(static_cast<unsigned>(response.status)) + " " + std::to_string(bodyBytes) + "\n";
}

Handler accessLogLayer(Handler inner)
{
    return [inner = std::move(inner)](Request& request)
    {
        auto response = inner(request);
        writeOutputLine(commonLogLine(request, response));
        return response;
    };
}
} // namespace varelon::server
