#pragma once

#include "http_message.h"

namespace varelon::server
{
/** The failure-recovery layer: an exception from `inner` becomes a 500 with an empty body, and its text
    one line on standard error; the connection and the server carry on. Connection thread.
*/
Handler recoveryLayer(Handler inner);
} // namespace varelon::server
