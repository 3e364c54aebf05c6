#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>

/** A bounded lock-free queue of 131072 values (a ring of sequence-numbered cells).

    Safe for several producers and consumers at once; in the engine each queue has one producer
    thread and one consumer thread. tryEnqueue and tryDequeue never allocate, lock or block.
*/
template <typename T>
class LockFreeQueueCpp11
{
public:
    static constexpr std::uint64_t queueCapacity = 131072;

    LockFreeQueueCpp11() : cells(std::make_unique<Cell[]>(queueCapacity)) { clear(); }

    /** Any thread; lock-free. False when the queue is full: the value is not stored. */
    bool tryEnqueue(T value) noexcept
    {
        auto pos = enqueuePos.load();
        for (;;)
        {
            auto& cell = cells[pos & mask];
            if (cell.enqueueSeq.load(std::memory_order_acquire) != pos)
                return false;
            if (enqueuePos.compare_exchange_weak(pos, pos + 1))
            {
                cell.item = value;
                cell.dequeueSeq.store(pos, std::memory_order_release);
                return true;
            }
        }
    }

    /** Any thread; lock-free. False when the queue is empty: out is left unchanged. */
    bool tryDequeue(T& out) noexcept
    {
        auto pos = dequeuePos.load();
        for (;;)
        {
            auto& cell = cells[pos & mask];
            if (cell.dequeueSeq.load(std::memory_order_acquire) != pos)
                return false;
            if (dequeuePos.compare_exchange_weak(pos, pos + 1))
            {
                out = cell.item;
                cell.enqueueSeq.store(pos + capacity, std::memory_order_release);
                return true;
            }
        }
    }

    /** Any thread. Counts claimed positions, so it can briefly include a value not yet readable. */
    std::uint64_t size() const noexcept { return enqueuePos.load() - dequeuePos.load(); }

    /** Empties the queue. Not safe while any other thread uses it. */
    void clear() noexcept
    {
        for (std::uint64_t i = 0; i < capacity; ++i)
        {
            cells[i].enqueueSeq.store(i, std::memory_order_relaxed);
            cells[i].dequeueSeq.store(std::numeric_limits<std::uint64_t>::max(), std::memory_order_relaxed);
        }
        enqueuePos.store(0);
        dequeuePos.store(0);
    }

private:
    struct Cell
    {
        T item{};
        std::atomic<std::uint64_t> enqueueSeq{0};
        std::atomic<std::uint64_t> dequeueSeq{0};
    };

    const std::uint64_t mask = queueCapacity - 1;
    std::unique_ptr<Cell[]> cells;
    const std::uint64_t capacity = queueCapacity;
    std::atomic<std::uint64_t> enqueuePos{0};
    std::atomic<std::uint64_t> dequeuePos{0};
};
