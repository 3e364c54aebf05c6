/*
 * Joins an error's description and message by a line break; other exceptions repeat what() for
 * both.
 */
#include "ModelError.h"

#include <c10/util/Exception.h>

std::string describeModelError(const std::exception& error)
{
    const std::string description = error.what();
    if (const auto* runtimeError = dynamic_cast<const c10::Error*>(&error))
        return description + "\n" + runtimeError->msg();
    return description + "\n" + description;
}
