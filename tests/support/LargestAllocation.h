// The largest single allocation made while a test watches, and allocations that fail while a test
// asks them to. The replaced operator new hands out malloc's blocks, which the replaced operator
// delete frees; the compiler cannot tell. Include this header in one source file of a test
// program only: it defines the program's operator new.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace largest_allocation {
inline std::atomic<bool> Watching{false};
inline std::atomic<size_t> Largest{0};

// Watches the allocations of its lifetime; Bytes() is the largest seen so far.
class TWatch
{
public:
    TWatch()
    {
        Largest = 0;
        Watching = true;
    }
    ~TWatch() { Watching = false; }
    TWatch(const TWatch&) = delete;
    TWatch& operator=(const TWatch&) = delete;
    static size_t Bytes() { return Largest.load(); }
};

inline std::atomic<size_t> RefusedFrom{0};
inline std::atomic<int64_t> RefusalGrants{0};
inline std::atomic<int64_t> Refused{0};

// While it lives, every allocation of at least AMinimum bytes after the first AGranted of them
// fails with std::bad_alloc, as an allocation fails on a machine without the memory; Count() is
// how many failed.
class TRefusal
{
public:
    explicit TRefusal(size_t AMinimum, int64_t AGranted = 0)
    {
        Refused = 0;
        RefusalGrants = AGranted;
        RefusedFrom = AMinimum;
    }
    ~TRefusal() { RefusedFrom = 0; }
    TRefusal(const TRefusal&) = delete;
    TRefusal& operator=(const TRefusal&) = delete;
    static int64_t Count() { return Refused.load(); }
};
} // namespace largest_allocation

void* operator new(size_t ASize)
{
    if (largest_allocation::Watching.load(std::memory_order_relaxed)) {
        size_t Seen = largest_allocation::Largest.load(std::memory_order_relaxed);
        while (ASize > Seen && !largest_allocation::Largest.compare_exchange_weak(Seen, ASize)) {
        }
    }
    const size_t From = largest_allocation::RefusedFrom.load(std::memory_order_relaxed);
    if (From != 0 && ASize >= From && largest_allocation::RefusalGrants.fetch_sub(1) <= 0) {
        ++largest_allocation::Refused;
        throw std::bad_alloc();
    }
    void* Block = std::malloc(ASize != 0 ? ASize : 1);
    if (Block == nullptr)
        throw std::bad_alloc();
    return Block;
}

// The other forms go through the one above, so that every block the program's delete frees came
// from malloc (a sanitizer's own forms would otherwise hand out blocks it wants back itself).
void* operator new(size_t ASize, const std::nothrow_t&) noexcept
{
    try {
        return ::operator new(ASize);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](size_t ASize)
{
    return ::operator new(ASize);
}

void* operator new[](size_t ASize, const std::nothrow_t&) noexcept
{
    return ::operator new(ASize, std::nothrow);
}

void operator delete(void* ABlock) noexcept
{
    std::free(ABlock);
}

void operator delete(void* ABlock, const std::nothrow_t&) noexcept
{
    std::free(ABlock);
}

void operator delete[](void* ABlock) noexcept
{
    std::free(ABlock);
}

void operator delete[](void* ABlock, size_t) noexcept
{
    std::free(ABlock);
}

void operator delete[](void* ABlock, const std::nothrow_t&) noexcept
{
    std::free(ABlock);
}

void operator delete(void* ABlock, size_t) noexcept
{
    std::free(ABlock);
}
