/* Anonymous mappings and page advice over mmap and madvise. */
#define _GNU_SOURCE
#include <platform/memory_pages.h>

#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

size_t MemoryPagesPageSize(void) {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? (size_t)size : 4096;
}

/* Rounds by division, so RoundUp(5000, 4096) is 8192; value + unit - 1 must not wrap. */
static size_t RoundUp(size_t value, size_t unit) {
    return (value + unit - 1) / unit * unit;
}

void *MemoryPagesMap(size_t length, size_t alignment) {
    const size_t page = MemoryPagesPageSize();
    /* An alignment of 0 passes the power-of-two test and means page alignment only. The last test
       keeps used + spare from wrapping. */
    if (length == 0 || (alignment & (alignment - 1)) != 0 || length > SIZE_MAX - alignment - page) {
        errno = EINVAL;
        return NULL;
    }
    const size_t used = RoundUp(length, page);
    /* One boundary's worth to spare, so that the memory can start on it. */
    const size_t spare = alignment > page ? alignment : 0;
    void *region = mmap(NULL, used + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED)
        return NULL;
    if (spare == 0)
        return region;
    char *const start = region;
    const uintptr_t at = (uintptr_t)start;
    /* With 4096-byte pages, length 5000 and alignment 2 MiB, used is 8192 and spare 2097152. A
       region starting 4096 past a boundary gives head 2093056, and the 4096 bytes left of spare
       are unmapped behind the block. */
    char *const aligned = start + (alignment - at % alignment) % alignment;
    const size_t head = (size_t)(aligned - start);
    if (head != 0)
        munmap(start, head);
    if (spare - head != 0)
        munmap(aligned + used, spare - head);
    return aligned;
}

/* Takes the length given to MemoryPagesMap and rounds it the same way, so the trailing partial
   page goes too. */
int MemoryPagesUnmap(void *address, size_t length) {
    if (address == NULL) {
        errno = EINVAL;
        return -1;
    }
    return munmap(address, RoundUp(length, MemoryPagesPageSize()));
}

int MemoryPagesAdviseHuge(void *address, size_t length) {
#ifdef MADV_HUGEPAGE
    return madvise(address, length, MADV_HUGEPAGE);
#else
    (void)address;
    (void)length;
    errno = ENOTSUP;
    return -1;
#endif
}

int MemoryPagesPopulate(void *address, size_t length) {
    if (length == 0)
        return 0;
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = MemoryPagesPageSize();
    /* Widens the range to whole pages: address 0x1800 with length 0x1000 and 4 KiB pages becomes
       0x1000 to 0x3000, two pages. */
    const uintptr_t start = (uintptr_t)address & ~(page - 1);
    const uintptr_t end = ((uintptr_t)address + length + page - 1) & ~(page - 1);
    return madvise((void *)start, end - start, MADV_POPULATE_WRITE);
#else
    (void)address;
    errno = ENOTSUP;
    return -1;
#endif
}
