#pragma once

#include <string>

namespace varelon::server
{
/** The operating system's description of an errno value in lower case ("no such file or directory").
    Any thread; allocates.
*/
std::string osErrorText(int errorNumber);

/** A failed file-system call as the API reports it: "<call> <path>: <description>".
    Any thread; allocates.
*/
std::string pathErrorText(const std::string& call, const std::string& path, int errorNumber);
} // namespace varelon::server
