#pragma once

/* The UI file server's control functions, with C linkage so the processor can call them by these plain
   names. Results are 64-bit signed integers; every failure is -1 and nothing else is reported.
   Not safe to call concurrently with each other: the caller (the processor, on its message thread)
   serialises them. No exception leaves them. */

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

    /* UTF-8 bytes and their count; no terminating zero needed. */
    typedef struct UiServerText
    {
        const char* data;
        int64_t size;
    } UiServerText;

    /* Makes a new server the current one (even when the load then fails) and prepares its "models" and
       "presets" folders below the settings folder. The server copies the path of the static web UI, so the
       caller's bytes need only live for this call. Returns 1, or -1 (no settings folder, or a folder whose
       status cannot be read). Blocks on the file system. */
    int64_t uiLoadServer(UiServerText publicFolder);

    /* Serves the current server on a free loopback port; returns the port, or -1 (no loaded server, or no
       listener). A second start leaves the first service serving, out of reach of uiStopServer. */
    int64_t uiStartServer(void);

    /* As uiStartServer on `port`; -1 and 0 both mean any free port. Returns the port or -1. */
    int64_t uiStartServerOnPort(int64_t port);

    /* Stops the current server's latest service: closes the listener and idle connections and waits up to
       5 seconds for active ones, then closes those that remain; nothing of the service outlives the call.
       Returns 1, also when there is nothing to stop, or -1 when connections were still active at the
       deadline. */
    int64_t uiStopServer(void);

#ifdef __cplusplus
}
#endif
