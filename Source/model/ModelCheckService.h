#pragma once

#include <mutex>
#include <string>
#include <sys/types.h>

class ModelFile;

/** The model checker service: varelon-model-checker, a process of our own found beside the running
    executable, started once so that each check pays the runtime's start-up (most of a second) only once.
    It forks a process per check (ModelCheckProtocol.h); checkModel waits for its verdict.

    Owned by the processor (built with it, ended with it). Thread-safe.
*/
class ModelCheckService
{
public:
    /** Any thread. Starts the service in the background: returns at once, the service gets ready on its own.
     */
    ModelCheckService();

    /** Any thread; never waits for a check. Ends the service at once. Checks under way end on their own
        when their caller lets their check socket go.
    */
    ~ModelCheckService();

    /** Any thread but the audio thread; never waits for the service. Asks for a check of file at this rate
        and block size, first starting the service again if it has ended. Returns the app's end of the
        check socket (close-on-exec; the caller closes it), or -1 with the reason in error.
    */
    int submit(const ModelFile& file, double sampleRate, int blockSize, std::string& error);

    /** Any thread. Ends the service, if it still runs, and starts a new one: for a request it lost. */
    void restart();

private:
    bool running();
    void start();
    void end();
    bool send(const ModelFile& file, double sampleRate, int blockSize, int checkSocket);

    std::mutex lock;
    // All guarded by lock. The service's pid (-1 when none runs) and the app's end of its request socket.
    pid_t pid = -1;
    int requests = -1;
    std::string startError; // why the last start failed; empty when it did not

    ModelCheckService(const ModelCheckService&) = delete;
    ModelCheckService& operator=(const ModelCheckService&) = delete;
};
