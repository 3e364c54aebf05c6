#pragma once

#include <sched.h>
#include <sys/types.h>

#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

/** The threads of this process that run under SCHED_FIFO or SCHED_RR at this priority, by thread id. */
inline std::vector<pid_t> threadsAtRealtimePriority(int priority)
{
    std::vector<pid_t> found;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return found;
    while (const dirent* task = readdir(tasks))
    {
        if (task->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + task->d_name + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto nameEnd = line.rfind(')');
        if (nameEnd == std::string::npos)
            continue;
        // From field 3 (the state) on; rt_priority is field 40 and policy field 41.
        std::istringstream fields(line.substr(nameEnd + 2));
        std::string field;
        int rtPriority = 0;
        int policy = 0;
        for (int number = 3; number <= 41 && fields >> field; ++number)
            if (number == 40)
                rtPriority = std::stoi(field);
            else if (number == 41)
                policy = std::stoi(field);
        if ((policy == SCHED_FIFO || policy == SCHED_RR) && rtPriority == priority)
            found.push_back(static_cast<pid_t>(std::stol(task->d_name)));
    }
    closedir(tasks);
    return found;
}
