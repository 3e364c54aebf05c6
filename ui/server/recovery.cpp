/*
 * Wraps a handler so that any exception it throws is written to standard error and answered with a
 * bare 500, instead of leaving the connection thread.
 */
#include "recovery.h"

#include "log_line.h"

#include <exception>

namespace varelon::server
{
Handler recoveryLayer(Handler inner)
{
    return [inner = std::move(inner)](Request& request)
    {
        try
        {
            return inner(request);
        }
        catch (const std::exception& failure)
        {
            writeErrorLine(failure.what());
        }
        catch (...)
        {
            writeErrorLine("unknown failure");
        }
        Response response;
        response.status = http::status::internal_server_error;
        return response;
    };
}
} // namespace varelon::server
