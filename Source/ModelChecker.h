#pragma once

#include <chrono>
#include <functional>
#include <string>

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

/** Loads an open model file in varelon-model-checker, a process of our own found beside the running
    executable, and calls its four methods once at this rate and block size. The runtime's loader has
    faults that abort or hang the process that runs it; only a file the checker survives is loaded in
    the app.

    Any thread but the audio thread; blocks until the checker ends. The checker is killed when the time
    limit passes or when shouldStop returns true (asked about every 50 ms); either refuses the file.
*/
ModelCheck checkModel(const ModelFile& file, int sampleRate, int blockSize,
                      std::chrono::milliseconds timeLimit, const std::function<bool()>& shouldStop);
