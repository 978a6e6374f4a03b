/*
 * Large zero-filled buffers taken straight from the system, and requests about how their pages are
 * backed, for readers that receive result data into memory they keep for a long result.
 *
 * MemoryPagesMap gives whole pages of anonymous, private, zero-filled, readable and writable memory,
 * optionally starting on a larger boundary (the spare memory taken to find that boundary is given
 * back at once). MemoryPagesUnmap gives them back.
 *
 * The two requests are hints: where the system lacks one (its advice is not defined here) or the
 * kernel refuses it, the call fails with nothing changed and the memory behaves as ordinary memory
 * does (pages come in on their first touch, ordinary pages back them). A caller goes on as it would
 * without the request.
 *
 * Thread safety: every function may be called from any thread; a range must not be unmapped while
 * another thread uses it.
 */
#ifndef PLATFORM_MEMORY_PAGES_H
#define PLATFORM_MEMORY_PAGES_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* `length` bytes (rounded up to whole pages) of zero-filled memory whose first byte lies on a
 * multiple of `alignment` (0 or a page size or less: any page). NULL with errno: EINVAL for a zero
 * length or an alignment that is not a power of two, ENOMEM (or the system's errno) when the system
 * has no such memory to give. */
void *MemoryPagesMap(size_t length, size_t alignment);

/* Gives back the pages of a MemoryPagesMap result; `length` as it was asked for. 0 on success; -1
 * with errno (EINVAL for a NULL address) otherwise. */
int MemoryPagesUnmap(void *address, size_t length);

/* Asks that [address, address + length) be backed by huge pages (both a multiple of the page size).
 * 0 when the kernel took the request (it may still use ordinary pages); -1 with errno: ENOTSUP where
 * the system has no such request, else the kernel's refusal (EINVAL: no huge pages here). */
int MemoryPagesAdviseHuge(void *address, size_t length);

/* Makes every page that [address, address + length) touches resident and writable in one call, as
 * a write to each would, without changing a byte; pages already there are left alone. 0 on
 * success; -1 with errno: ENOTSUP where the system cannot, else the kernel's refusal. A zero length
 * is a success that does nothing. */
int MemoryPagesPopulate(void *address, size_t length);

/* The size of a page. */
size_t MemoryPagesPageSize(void);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_MEMORY_PAGES_H */
