#pragma once

/** A process forked by the checker service to run the next check. It first pays, while no check waits,
    what a fresh process would pay on its first load (the runtime writes into much of the memory it
    shares with the service) and starts the thread that will end it when the app lets the check go. Then
    it takes the next request from the request socket, tells the service so on `taken` (which then forks
    the next one), limits its memory, loads the model from its sealed copy, makes the app's calls at the
    request's rate and block size, writes the verdict on the check socket and ends.

    Ends with the service until it has taken a request, and when the request socket ends. Never returns.
*/
[[noreturn]] void runCheckProcess(int requestSocket, int taken);

/** The service's start-up, once: reads what the runtime would read again in every check process. Runs
    no model: no runtime thread starts.
*/
void prepareTheRuntime();
