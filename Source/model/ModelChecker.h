#pragma once

#include <chrono>
#include <functional>
#include <string>

class ModelCheckService;
class ModelFile;

/** What the model checker said about a file. */
struct ModelCheck
{
    bool accepted = false;
    /** Empty when accepted; otherwise the runtime's description and message, or what went wrong with
        the check ("the model checker crashed", "the model checker timed out", ...).
    */
    std::string message;
};

/** Loads an open model file in a process of the model checker service and makes there every call the
    app makes before the model plays, in the same order and at this rate and block size: the load, the
    configuration, the warm-up's resets and "forward_bt" calls, the latency. The runtime's loader and a
    model's methods can abort, hang or exhaust the process that runs them; only a file whose calls all
    return, within the time limit and a memory limit, and whose warm-up raises no error is loaded in the
    app. A method whose error the app tolerates (the configuration, "reset", the latency) is tolerated
    here too, unless it ran out of memory.

    Any thread but the audio thread; blocks until the check ends. The check's process is ended when the
    time limit passes or when shouldStop returns true (asked about every 20 ms); either refuses the file.
    A service that does not take the request within its takeLimit is replaced, and the new one asked.
    Without a service, one is started for this check alone (paying the runtime's start-up).
*/
ModelCheck checkModel(const ModelFile& file, double sampleRate, int blockSize,
                      std::chrono::milliseconds timeLimit, const std::function<bool()>& shouldStop,
                      ModelCheckService* service = nullptr);
