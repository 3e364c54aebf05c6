#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>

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
        A thread of its own reaps a service that ends by itself (killed, or crashed) as soon as it has.
     */
    ModelCheckService();

    /** Any thread; never waits for a check. Ends the service at once. Checks under way end on their own
        when their caller lets their check socket go.
    */
    ~ModelCheckService();

    /** Any thread but the audio thread; never waits for the service. Asks for a check of file at this rate
        and block size, first starting the service again if it has ended, has left a request untaken for
        takeLimit after it took others, holds several abandoned requests, or cannot take this one at once
        (its queue is full). Returns the app's end of the check socket (close-on-exec; the caller closes
        it), or -1 with the reason in error.
    */
    int submit(const ModelFile& file, double sampleRate, int blockSize, std::string& error);

    /** Any thread. Ends the service, if it still runs, and starts a new one: for a request it lost, or one
        it did not take within takeLimit.
    */
    void restart();

    /** Any thread. A check of the service has started: it took every request sent before. */
    void requestTaken();

    /** Any thread. A check was stopped before the service took its request, which stays in its queue: no
        caller waits for it to be taken any more.
    */
    void requestAbandoned();

    /** Any thread. Whether the service that runs now has taken a request: one that has not may still be in
        its start-up (the runtime's), which takeLimit does not cover.
    */
    bool hasTakenRequests();

    /** How long a service that has taken requests may leave one untaken (its check has not started) before
        it is replaced; a service that works takes one within milliseconds. Any thread.
    */
    std::atomic<std::chrono::milliseconds> takeLimit{std::chrono::seconds(5)};

private:
    bool running();
    void start();
    void end();
    bool send(const ModelFile& file, double sampleRate, int blockSize, int checkSocket);
    void reapWhenEnded();
    void wakeReaper();

    std::mutex lock;
    // All guarded by lock. The service's pid (-1 when none runs) and the app's end of its request socket.
    pid_t pid = -1;
    int requests = -1;
    std::string startError; // why the last start failed; empty when it did not
    // Since when the service has left a request untaken, if it has: a stopped service is not sent more.
    std::optional<std::chrono::steady_clock::time_point> untakenSince;
    bool tookRequests = false;
    int abandonedRequests = 0; // ahead in its queue, as far as known
    int newServiceHandle = -1; // a pidfd of the service just started, until the reaper watches it
    bool closing = false;

    int reaperWake = -1; // an eventfd: a new service to watch, or this object's end
    std::thread reaper;  // last: it uses every member above

    ModelCheckService(const ModelCheckService&) = delete;
    ModelCheckService& operator=(const ModelCheckService&) = delete;
};
