#pragma once

#include <sys/types.h>
#include <vector>

// The block sizes every scenario measures, at 48 kHz.
inline const std::vector<int> benchBlockSizes{64, 128, 256, 512, 1024};

/** The model runtime alone: cost of the convolution model per block for several intra-op thread counts. */
void runRuntimeScenario();

/** Identity and a fixed convolution at the device's pace: underruns, own time and hand-off delay, beside a
    control (a plain copy on the audio thread); once on a quiet machine and once under busyThreads threads
    that spin at normal priority (none: the quiet table only).
*/
void runDevicePaceScenario(int blocksPerRun, int busyThreads);

/** Convolutions of rising cost at the device's pace: underruns per run, and the largest cost (as a fraction
    of the block) that ran blocksPerRun blocks without an underrun.
*/
void runLargestCostScenario(int blocksPerRun);

/** The model checker: the time its process adds to each load, beside the load itself, for small and large
    models.
*/
void runModelCheckScenario();

/** The inference thread stopped from another process (as a debugger, or a machine that takes its core away,
    does) several times while a convolution of about 0.4 of a block plays under busyThreads busy threads: how
    soon every block has sound again after each stop, and whether the thread is back at real-time priority.
*/
void runStallScenario(int busyThreads);

/** The argument that starts bench_engine as the stall scenario's stopping process, followed by a thread id.
 */
inline constexpr const char* stopperArgument = "--stop-thread";

/** The stopping process of the stall scenario: stops thread (of the process that started it) as the scenario
    asks, then writes what it did to standard output. Its exit status.
*/
int runThreadStopper(pid_t thread);
