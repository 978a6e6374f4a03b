/* Allocators over the system heap and the entry points through which all runtime code allocates. */
#define _GNU_SOURCE
#include <tav/common/allocator.h>

#include <tav/common/assert.h>
#include <tav/common/error.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Supplies two heap-backed allocator tables, one plain and one with size-dependent alignment, and
   the tav_mem functions that dispatch through the table a caller passes. Those functions check
   their arguments, stand in for absent realloc and calloc entries, and abort with a message when
   an allocation yields null, so callers need no out-of-memory path. The last part presents such a
   table as a CoreFoundation allocator, keeping each block's size in a header because
   CoreFoundation does not hand the old size back. A block must go back through the allocator that
   supplied it. */
static TAV_NO_RETURN void s_oom(const char *text) {
    fputs(text, stderr);
    fflush(stderr);
    abort();
}

static void *s_default_malloc(struct tav_allocator *allocator, size_t size) {
    (void)allocator;
    void *result = malloc(size);
    if (!result) {
        s_oom("malloc failed to allocate memory");
    }
    return result;
}

static void s_default_free(struct tav_allocator *allocator, void *ptr) {
    (void)allocator;
    free(ptr);
}

/* Grows by malloc, copy and free; a request that is not larger returns the same block untouched.
   Bytes past oldsize are uninitialised after growth, unlike in the fallback of tav_mem_realloc,
   which zeroes them. */
static void *s_default_realloc(struct tav_allocator *allocator, void *ptr, size_t oldsize, size_t newsize) {
    (void)allocator;
    TAV_FATAL_ASSERT(newsize);
    if (newsize <= oldsize) {
        return ptr;
    }
    void *result = malloc(newsize);
    if (!result) {
        s_oom("malloc failed to allocate memory");
    }
    if (ptr) {
        /* Only oldsize bytes are readable in the old block, so oldsize must not exceed its real
           size. */
        memcpy(result, ptr, oldsize);
        free(ptr);
    }
    return result;
}

static void *s_non_aligned_calloc(struct tav_allocator *allocator, size_t num, size_t size) {
    (void)allocator;
    void *result = calloc(num, size);
    if (!result) {
        s_oom("Unhandled OOM encountered in s_non_aligned_calloc");
    }
    return result;
}

/* Both results are powers of two and multiples of the pointer size, as posix_memalign requires. A
   size of 4096 gets 16, 4097 gets 64. */
static size_t s_alignment_for(size_t size) {
    return size > 4096 ? 64 : 16;
}

static void *s_aligned_malloc(struct tav_allocator *allocator, size_t size) {
    (void)allocator;
    void *result = NULL;
    if (posix_memalign(&result, s_alignment_for(size), size) != 0 || !result) {
        s_oom("posix_memalign failed to allocate memory");
    }
    return result;
}

/* The C library's realloc does not promise to keep a stricter alignment, so growth takes a fresh
   aligned block. Growing from 4096 to 5000 bytes therefore also moves the data from 16-byte to
   64-byte alignment. */
static void *s_aligned_realloc(struct tav_allocator *allocator, void *ptr, size_t oldsize, size_t newsize) {
    TAV_FATAL_ASSERT(newsize);
    if (newsize <= oldsize) {
        return ptr;
    }
    void *result = s_aligned_malloc(allocator, newsize);
    if (ptr) {
        memcpy(result, ptr, oldsize);
        free(ptr);
    }
    return result;
}

static void *s_aligned_calloc(struct tav_allocator *allocator, size_t num, size_t size) {
    /* The entry point has already checked num x size for overflow. */
    size_t total = num * size;
    void *result = s_aligned_malloc(allocator, total);
    memset(result, 0, total);
    return result;
}

static struct tav_allocator s_default_allocator = {
    .mem_acquire = s_default_malloc,
    .mem_release = s_default_free,
    .mem_realloc = s_default_realloc,
    .mem_calloc = s_non_aligned_calloc,
    .impl = NULL,
};

/* Shares s_default_free because memory from posix_memalign is released with plain free. */
static struct tav_allocator s_aligned_allocator = {
    .mem_acquire = s_aligned_malloc,
    .mem_release = s_default_free,
    .mem_realloc = s_aligned_realloc,
    .mem_calloc = s_aligned_calloc,
    .impl = NULL,
};

struct tav_allocator *tav_default_allocator(void) {
    return &s_default_allocator;
}

struct tav_allocator *tav_aligned_allocator(void) {
    return &s_aligned_allocator;
}

/* The realloc and calloc entries may be null: tav_mem_realloc and tav_mem_calloc then build on
   these two. */
bool tav_allocator_is_valid(const struct tav_allocator *allocator) {
    return allocator && allocator->mem_acquire && allocator->mem_release;
}

static TAV_NO_RETURN void s_entry_oom(void) {
    s_oom("Unhandled OOM encountered in tav_mem_acquire with allocator");
}

void *tav_mem_acquire(struct tav_allocator *allocator, size_t size) {
    TAV_FATAL_PRECONDITION(allocator != NULL);
    TAV_FATAL_PRECONDITION(allocator->mem_acquire != NULL);
    TAV_FATAL_PRECONDITION(size != 0);
    void *mem = allocator->mem_acquire(allocator, size);
    if (!mem) {
        s_entry_oom();
    }
    return mem;
}

void *tav_mem_calloc(struct tav_allocator *allocator, size_t num, size_t size) {
    TAV_FATAL_PRECONDITION(allocator != NULL);
    TAV_FATAL_PRECONDITION(allocator->mem_calloc || allocator->mem_acquire);
    TAV_FATAL_PRECONDITION(num != 0 && size != 0);

    size_t total = 0;
    /* The product is checked before either path uses it: 2^33 items of 2^31 bytes would wrap to 0
       in 64 bits. The negated string literal below is zero, so that assertion fails whenever it is
       reached. */
    if (__builtin_mul_overflow((uint64_t)num, (uint64_t)size, &total)) {
        tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        TAV_FATAL_ASSERT(!"calloc size overflow");
    }

    void *mem = NULL;
    if (allocator->mem_calloc) {
        mem = allocator->mem_calloc(allocator, num, size);
    } else {
        mem = allocator->mem_acquire(allocator, total);
        if (mem) {
            memset(mem, 0, total);
        }
    }
    if (!mem) {
        s_entry_oom();
    }
    return mem;
}

#define S_ALIGN8(x) (((x) + 7) & ~(size_t)7)

/* Takes count pairs of an output address (void **) and a size, and carves one block into pieces
   that start at multiples of 8 from its beginning. Sizes must really be passed as size_t, since
   va_arg reads that type. Sizes 5 and 12 round to 8 and 16, giving a 24-byte block with pieces at
   offsets 0 and 8. Release only the returned block, never a piece. */
void *tav_mem_acquire_many(struct tav_allocator *allocator, size_t count, ...) {
    TAV_FATAL_PRECONDITION(allocator != NULL);
    TAV_FATAL_PRECONDITION(allocator->mem_acquire != NULL);

    va_list args;
    size_t total = 0;
    va_start(args, count);
    for (size_t i = 0; i < count; ++i) {
        (void)va_arg(args, void **);
        size_t size = va_arg(args, size_t);
        size_t rounded = S_ALIGN8(size);
        /* Rounding up can wrap: a size within 6 of the maximum would become 0 and pass as a tiny
           request. */
        TAV_FATAL_ASSERT(rounded >= size);
        TAV_FATAL_ASSERT(!__builtin_add_overflow(total, rounded, &total));
    }
    va_end(args);

    /* The output pointers are left unwritten on this path. */
    if (count == 0 || total == 0) {
        return NULL;
    }

    uint8_t *block = allocator->mem_acquire(allocator, total);
    if (!block) {
        s_entry_oom();
    }

    /* The first pass consumed the arguments, so the list is restarted to hand out addresses with
       the same rounding. */
    va_start(args, count);
    size_t offset = 0;
    for (size_t i = 0; i < count; ++i) {
        void **out = va_arg(args, void **);
        size_t size = va_arg(args, size_t);
        *out = block + offset;
        offset += S_ALIGN8(size);
    }
    va_end(args);
    return block;
}

void tav_mem_release(struct tav_allocator *allocator, void *ptr) {
    TAV_FATAL_PRECONDITION(allocator != NULL);
    TAV_FATAL_PRECONDITION(allocator->mem_release != NULL);
    if (ptr != NULL) {
        allocator->mem_release(allocator, ptr);
    }
}

/* Resizes the block and stores its possibly new address in *ptr; other copies of the old address
   may dangle afterwards. */
int tav_mem_realloc(struct tav_allocator *allocator, void **ptr, size_t oldsize, size_t newsize) {
    TAV_FATAL_PRECONDITION(allocator != NULL);
    TAV_FATAL_PRECONDITION(allocator->mem_realloc || allocator->mem_acquire);
    TAV_FATAL_PRECONDITION(allocator->mem_release);
    TAV_FATAL_PRECONDITION(ptr != NULL);

    /* Handled before dispatch because the heap realloc functions above assert a nonzero size. */
    if (newsize == 0) {
        if (*ptr) {
            allocator->mem_release(allocator, *ptr);
        }
        *ptr = NULL;
        return TAV_OP_SUCCESS;
    }

    if (allocator->mem_realloc) {
        void *result = allocator->mem_realloc(allocator, *ptr, oldsize, newsize);
        if (!result) {
            s_entry_oom();
        }
        *ptr = result;
        return TAV_OP_SUCCESS;
    }

    /* Without a realloc entry, a block that need not grow stays in place at its full size. */
    if (newsize <= oldsize) {
        return TAV_OP_SUCCESS;
    }

    uint8_t *result = allocator->mem_acquire(allocator, newsize);
    if (!result) {
        s_entry_oom();
    }
    if (*ptr) {
        memcpy(result, *ptr, oldsize);
    }
    /* Growing from 16 to 24 bytes copies 16 and zeroes the last 8. */
    memset(result + oldsize, 0, newsize - oldsize);
    if (*ptr) {
        allocator->mem_release(allocator, *ptr);
    }
    *ptr = result;
    return TAV_OP_SUCCESS;
}

/* ---- CoreFoundation wrapper ---- */

#include <platform/core_foundation.h>

/* Room for the size_t total kept ahead of each block; allocate, reallocate and deallocate must all
   use the same offset. */
#define CF_HEADER_SIZE 8

/* Returns a newly created string that the caller must release, under CoreFoundation's Create and
   Copy ownership rule. */
static CFStringRef s_cf_allocator_copy_description(const void *info) {
    (void)info;
    return CFStringCreateWithCString(NULL, "CFAllocator wrapping tav_allocator.", kCFStringEncodingUTF8);
}

static void *s_cf_allocator_allocate(CFIndex alloc_size, CFOptionFlags hint, void *info) {
    (void)hint;
    struct tav_allocator *allocator = info;
    size_t total = (size_t)alloc_size + CF_HEADER_SIZE;
    uint8_t *mem = tav_mem_acquire(allocator, total);
    if (mem == NULL) {
        return NULL;
    }
    /* The stored total includes the header: a request for 24 bytes acquires 32, records 32 and
       returns the address 8 bytes in. */
    memcpy(mem, &total, sizeof(total));
    return mem + CF_HEADER_SIZE;
}

static void *s_cf_allocator_reallocate(void *ptr, CFIndex new_size, CFOptionFlags hint, void *info) {
    (void)hint;
    struct tav_allocator *allocator = info;
    void *block = (uint8_t *)ptr - CF_HEADER_SIZE;
    size_t old_total = 0;
    /* Read the old total before resizing, as the block may move and be freed. */
    memcpy(&old_total, block, sizeof(old_total));
    size_t new_total = (size_t)new_size + CF_HEADER_SIZE;
    tav_mem_realloc(allocator, &block, old_total, new_total);
    TAV_FATAL_ASSERT(block != NULL);
    /* The resize carried the old total along, so it is overwritten for the next reallocation to
       read. */
    memcpy(block, &new_total, sizeof(new_total));
    return (uint8_t *)block + CF_HEADER_SIZE;
}

static void s_cf_allocator_deallocate(void *ptr, void *info) {
    struct tav_allocator *allocator = info;
    tav_mem_release(allocator, (uint8_t *)ptr - CF_HEADER_SIZE);
}

static CFIndex s_cf_allocator_preferred_size(CFIndex size, CFOptionFlags hint, void *info) {
    (void)hint;
    (void)info;
    return size + CF_HEADER_SIZE;
}

/* With no retain or release callback, the wrapper does not keep the wrapped allocator alive; it
   must outlive the wrapper and everything allocated through it. */
const struct __CFAllocator *tav_wrapped_cf_allocator_new(struct tav_allocator *allocator) {
    CFAllocatorContext context = {
        .version = 0,
        .info = allocator,
        .retain = NULL,
        .release = NULL,
        .copyDescription = s_cf_allocator_copy_description,
        .allocate = s_cf_allocator_allocate,
        .reallocate = allocator->mem_realloc != NULL ? s_cf_allocator_reallocate : NULL,
        .deallocate = s_cf_allocator_deallocate,
        .preferredSize = s_cf_allocator_preferred_size,
    };
    CFAllocatorRef cf_allocator = CFAllocatorCreate(kCFAllocatorDefault, &context);
    if (cf_allocator == NULL) {
        tav_fatal_assert("creation of cf allocator failed!", __FILE__, __LINE__);
    }
    return cf_allocator;
}

/* Gives up the reference obtained from tav_wrapped_cf_allocator_new; the wrapped allocator itself
   is not freed. The argument must not be null, which CFRelease does not accept. */
void tav_wrapped_cf_allocator_destroy(const struct __CFAllocator *allocator) {
    CFRelease(allocator);
}
