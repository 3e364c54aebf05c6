#pragma once

/** Keeps a model's arithmetic on the thread that calls the model. The runtime has two thread pools of its
    own: its intra-op pool (OpenMP) and the BLAS library's. OpenBLAS starts the latter with one thread per
    core as soon as it is loaded, before any code of ours runs, and a matrix product split across it
    waits for every one of those threads: on a busy machine some of them always wait for a core, and the
    block comes too late. One thread is also the fastest at small block sizes.

    Process-wide. Used by the app's processor, the model checker and the benchmarks.
*/
namespace one_thread_math
{
/** Sets both pools to one thread and ends the BLAS pool's threads, whatever the environment asked for.
    Call it before models run: a matrix product split across the pool at that moment would wait for the
    pool's end. Cheap when there is nothing to end; harmless with a BLAS that has no pool.

    Any thread but the audio thread; may block while the pool's threads end.
*/
void apply();
} // namespace one_thread_math
