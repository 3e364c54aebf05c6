#pragma once

/** Keeps a model's work on the thread that calls the model. The runtime has three thread pools of its
    own: its intra-op pool (OpenMP), the BLAS library's and its inter-op pool, which runs the tasks a
    model forks (TorchScript's fork and wait). OpenBLAS starts its pool with one thread per core as soon
    as it is loaded, before any code of ours runs, and a matrix product split across it waits for every
    one of those threads: on a busy machine some of them always wait for a core, and the block comes too
    late. One thread is also the fastest at small block sizes. The inter-op pool starts one thread per two
    cores at a model's first fork, threads of normal priority that the inference thread then waits on;
    in a process forked from one that set the thread counts, their start races with the runtime's reset
    of its state after the fork and can end the process.

    Process-wide. Used by the app's processor, the model checker and the benchmarks.
*/
namespace one_thread_math
{
/** Sets the intra-op and BLAS pools to one thread and ends the BLAS pool's threads, whatever the
    environment asked for, and has every task a model forks run at once on the thread that forks it.
    Call it before models run: a matrix product split across the pool at that moment would wait for the
    pool's end, and a model that forked before it keeps the runtime's inter-op pool. Cheap when there is
    nothing to end; harmless with a BLAS that has no pool.

    Any thread but the audio thread; may block while the pool's threads end.
*/
void apply();
} // namespace one_thread_math
