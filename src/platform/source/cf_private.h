/* Shared object header of the core_foundation.h stand-in; used by the objects built on it. */
#ifndef PLATFORM_CF_PRIVATE_H
#define PLATFORM_CF_PRIVATE_H

#include <platform/core_foundation.h>

#include <stdbool.h>
#include <stddef.h>

enum cf_type_id {
    CF_TYPE_ALLOCATOR = 1,
    CF_TYPE_DATA,
    CF_TYPE_DICTIONARY,
    CF_TYPE_STRING,
    CF_TYPE_BOOLEAN,
    CF_TYPE_ERROR,
    CF_TYPE_SEC_KEY,
    CF_TYPE_ARRAY,
    CF_TYPE_SEC_CERTIFICATE,
    CF_TYPE_SEC_IDENTITY,
    CF_TYPE_SEC_TRUST,
    CF_TYPE_SEC_POLICY,
    CF_TYPE_SEC_KEYCHAIN,
    CF_TYPE_SSL_CONTEXT,
    CF_TYPE_URL,
    CF_TYPE_USER_NOTIFICATION,
};

struct cf_object;
typedef void (*cf_finalize_fn)(struct cf_object *object);

struct cf_object {
    uint32_t type;
    /* Constants are never freed. */
    bool immortal;
    long refcount;
    CFAllocatorRef allocator;
    cf_finalize_fn finalize;
    size_t size;
};

#define CF_IMMORTAL_HEADER(TYPE)                                                                                       \
    { .type = (TYPE), .immortal = true, .refcount = 1, .allocator = NULL, .finalize = NULL, .size = 0 }

/* A zeroed object of `size` bytes (header included) from `allocator`; NULL when memory is refused. */
void *cf_object_create(CFAllocatorRef allocator, size_t size, uint32_t type, cf_finalize_fn finalize);
/* Memory from an allocator (NULL: the system heap). */
void *cf_allocate(CFAllocatorRef allocator, size_t size);
void cf_deallocate(CFAllocatorRef allocator, void *ptr);
/* Whether `cf` is an object of `type`. */
bool cf_is_type(CFTypeRef cf, uint32_t type);

#endif
