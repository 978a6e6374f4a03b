// Running out of memory while a reader loads a row's text into its cells:
// std::bad_alloc leaves the load (AssignServiceText, AssignData) and the cell
// keeps no failure, so that a row the reader could not fill is never
// delivered as a row with a bad cell.
//
// This program replaces the global allocation functions with ones over
// malloc that fail on demand: a thread-local countdown, armed by
// FailingAllocation around one call, makes the allocation it counts down to
// throw std::bad_alloc. Unarmed (always, outside those calls) they only
// allocate.
//
// ThreadSanitizer's runtime defines the allocation functions itself (and
// must see every allocation), so that build compiles none of this: it runs
// only the threaded tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "conversion/converter.h"
#include "conversion_support.h"
#include "support/sanitizers.h"

#ifdef QUARRY_TEST_UNDER_TSAN
#define QUARRY_OWN_ALLOCATION_FUNCTIONS 0
#else
#define QUARRY_OWN_ALLOCATION_FUNCTIONS 1
#endif

#if QUARRY_OWN_ALLOCATION_FUNCTIONS

namespace {

// -1: no allocation fails; n >= 0: the allocation after n more fails. A
// constant-initialised thread-local, which an allocation may read before the
// thread has built anything.
thread_local long t_allocations_before_failure = -1;

bool AllocationFails() {
    if (t_allocations_before_failure < 0) return false;
    return t_allocations_before_failure-- == 0;
}

void* Allocate(std::size_t size) {
    if (AllocationFails()) throw std::bad_alloc();
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    if (AllocationFails()) throw std::bad_alloc();
    const std::size_t align = static_cast<std::size_t>(alignment);
    void* p = std::aligned_alloc(align, (size + align - 1) / align * align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return AllocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return AllocateAligned(size, alignment);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

// Arms the countdown for the life of the guard: the allocation after
// `allocations` more fails. `Reached` tells whether it did.
class FailingAllocation {
public:
    explicit FailingAllocation(long allocations) { t_allocations_before_failure = allocations; }
    ~FailingAllocation() { t_allocations_before_failure = -1; }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;
    static bool Reached() { return t_allocations_before_failure < 0; }
};

TEST(ConversionLoadOutOfMemory, TheSeamFailsTheAllocationItCountsDownTo) {
    bool threw = false;
    {
        FailingAllocation failing(1);
        std::string first(40, 'a');  // allocation 0 succeeds
        try {
            std::string second(40, 'b');
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        EXPECT_EQ(first.size(), 40u);
        EXPECT_TRUE(FailingAllocation::Reached());
    }
    EXPECT_TRUE(threw);
    std::string after(40, 'c');  // unarmed: allocates
    EXPECT_EQ(after.size(), 40u);
}

// Each allocation of the load of a text cell and of number cells fails in turn, on both roads of the
// load: std::bad_alloc leaves the load and the cell keeps no failure (never 22018 in place of the
// exhaustion); where nothing threw (a failing allocation whose owner gives up what it wanted without
// it), the cell is what the load gives with memory.
TEST(ConversionLoadOutOfMemory, AnAllocationThatFailsLeavesTheLoadAndKeepsNoFailure) {
    const struct {
        const char* what;
        SQLSMALLINT type;
        std::string text;  // longer than a string keeps without allocating
        Outcome kept;
    } cases[] = {
        {"text", SQL_VARCHAR, std::string(40, 't'), kOk},
        {"decimal", SQL_DECIMAL, "-1234567890123456789012345678.50", kOk},
        {"integer, plain on the slow path", SQL_INTEGER, "0000000000000000000000000000000042", kOk},
        {"integer, read with a loss", SQL_INTEGER, "7.5000000000000000000000000000000", Warning("01S07", kFraction)},
        {"bigint, read with a loss", SQL_BIGINT, "12abcdefghijklmnopqrstuvwxyz", Warning("01S07", kFraction)},
        {"bigint, out of range", SQL_BIGINT, "99999999999999999999999999999999", Error("22003", kRange)},
        {"double", SQL_DOUBLE, "  1.50000000000000000000000000000000", kOk},
    };
    for (const auto& c : cases) {
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (inPlace ? ", in place" : ", copied"));
            int exhausted = 0;
            for (long allocations = 0;; ++allocations) {
                ASSERT_LT(allocations, 100) << "the load never ends without a failing allocation";
                ColumnW cell;
                BuildDataColumn(cell, c.type, false);
                std::string scratch;
                bool threw = false;
                bool reached = false;
                {
                    FailingAllocation failing(allocations);
                    try {
                        if (inPlace) {
                            AssignServiceText(cell, c.text, scratch);
                        } else {
                            AssignData(cell, c.text, true);
                        }
                    } catch (const std::bad_alloc&) {
                        threw = true;
                    }
                    reached = FailingAllocation::Reached();
                }
                SCOPED_TRACE("allocation " + std::to_string(allocations) + " failing");
                if (threw) {
                    ++exhausted;
                    EXPECT_NE(cell.note, CellNote::kFailure) << Kept(cell);
                    continue;
                }
                EXPECT_EQ(Kept(cell), c.kept);
                if (!reached) break;
            }
            // The copying road's caller makes the copy; the cell's own text allocates in the load.
            if (inPlace || c.type == SQL_VARCHAR || c.type == SQL_DECIMAL || c.kept.rc < 0) {
                EXPECT_GT(exhausted, 0) << "no allocation of the load failed";
            }
        }
    }
}

}  // namespace

#endif  // QUARRY_OWN_ALLOCATION_FUNCTIONS
