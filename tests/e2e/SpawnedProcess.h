#pragma once

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace e2e
{
/** A child process started without a shell, in this process's environment, and stopped with
    SIGTERM (SIGKILL after five seconds) when this object ends, or when this process dies first.
    Its standard output and error go to outputFile when one is given.
*/
class SpawnedProcess
{
public:
    explicit SpawnedProcess(std::vector<std::string> args, const std::string& outputFile = {})
    {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        const auto parent = getpid();
        pid = fork();
        if (pid != 0)
            return;

        // In the child: only calls that are safe after fork, up to exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        if (!outputFile.empty())
        {
            const int fd = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0)
                _exit(127);
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }

    ~SpawnedProcess()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
            if (waitpid(pid, nullptr, WNOHANG) == pid)
                return;
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    bool running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }

private:
    pid_t pid = -1;
};
} // namespace e2e
