#pragma once

#include <exception>
#include <string>

/** The description and message of an error from a call into the model, joined by a line break.
    The runtime's own errors carry both; for any other exception what() stands for both.
    Any thread; shared by the app and the model checker.
*/
std::string describeModelError(const std::exception& error);
