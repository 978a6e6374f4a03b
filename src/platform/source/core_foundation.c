/* Reference-counted objects, allocators, data, dictionaries, strings, booleans and errors. */
#include <platform/core_foundation.h>

#include "cf_private.h"

#include <stdlib.h>
#include <string.h>

/* Implements a small family of reference-counted objects whose structs all begin with a cf_object
   header, so CFRetain, CFRelease and cf_is_type can work on a pointer to whichever kind. Creation
   goes through cf_object_create, which takes memory from the given allocator, fills the header and
   hands the caller one reference. When the last reference goes, CFRelease runs the type's
   finalizer, wipes the object, returns its memory and then lets go of the allocator. Containers
   also draw their growing buffers from the object's allocator, and a NULL allocator means malloc
   and free throughout. */
struct __CFAllocator {
    struct cf_object base;
    CFAllocatorContext context;
    bool is_null;
};

struct __CFData {
    struct cf_object base;
    /* Points just behind this struct for copied data, or at the caller's buffer for
       CFDataCreateWithBytesNoCopy. */
    const uint8_t *bytes;
    CFIndex length;
    /* Who gets the bytes back at release; kCFAllocatorNull: nobody (caller's bytes or inline copy). */
    CFAllocatorRef bytes_deallocator;
};

struct __CFDictionary {
    struct cf_object base;
    CFIndex capacity; /* 0: unbounded */
    /* Entries 0 to count - 1 are in use; slots is how many the two arrays have room for, and a key
       and its value share an index. */
    CFIndex count;
    CFIndex slots;
    const void **keys;
    const void **values;
    /* Made with kCFTypeDictionaryValueCallBacks: values are retained while stored. */
    bool retains_values;
};

/* length counts bytes without the terminating NUL, not the UTF-16 units that CFStringGetLength
   reports. */
struct __CFString {
    struct cf_object base;
    const char *text;
    size_t length;
};

struct __CFBoolean {
    struct cf_object base;
    Boolean value;
};

struct __CFError {
    struct cf_object base;
    CFStringRef domain;
    CFIndex code;
};

/* Static objects carry the immortal header, which makes CFRetain and CFRelease leave them alone,
   so their storage is not handed to a deallocator. */
static struct __CFAllocator s_null_allocator = {.base = CF_IMMORTAL_HEADER(CF_TYPE_ALLOCATOR), .is_null = true};
const CFAllocatorRef kCFAllocatorNull = &s_null_allocator;

static struct __CFBoolean s_true = {.base = CF_IMMORTAL_HEADER(CF_TYPE_BOOLEAN), .value = 1};
static struct __CFBoolean s_false = {.base = CF_IMMORTAL_HEADER(CF_TYPE_BOOLEAN), .value = 0};
const CFBooleanRef kCFBooleanTrue = &s_true;
const CFBooleanRef kCFBooleanFalse = &s_false;

static struct __CFString s_domain_osstatus = {
    .base = CF_IMMORTAL_HEADER(CF_TYPE_STRING),
    .text = "NSOSStatusErrorDomain",
    .length = sizeof("NSOSStatusErrorDomain") - 1,
};
const CFErrorDomain kCFErrorDomainOSStatus = &s_domain_osstatus;

void *cf_allocate(CFAllocatorRef allocator, size_t size) {
    if (allocator == NULL) {
        /* malloc(0) may return NULL, which callers would take for a failure, so at least one byte
           is requested. */
        return malloc(size > 0 ? size : 1);
    }
    /* The callback takes a signed CFIndex, in which a larger size would turn negative. */
    if (allocator->is_null || size > (size_t)INT64_MAX) {
        return NULL;
    }
    return allocator->context.allocate((CFIndex)size, 0, allocator->context.info);
}

void cf_deallocate(CFAllocatorRef allocator, void *ptr) {
    if (ptr == NULL) {
        return;
    }
    if (allocator == NULL) {
        free(ptr);
        return;
    }
    if (allocator->is_null) {
        return;
    }
    allocator->context.deallocate(ptr, allocator->context.info);
}

/* size covers the struct and whatever bytes follow it in the same block, and is kept so that
   CFRelease can wipe the whole block. The finalizer frees what the object owns but not the object
   itself; NULL means there is nothing extra to free. */
void *cf_object_create(CFAllocatorRef allocator, size_t size, uint32_t type, cf_finalize_fn finalize) {
    struct cf_object *object = cf_allocate(allocator, size);
    if (object == NULL) {
        return NULL;
    }
    memset(object, 0, size);
    object->type = type;
    object->refcount = 1;
    /* This reference keeps the allocator alive until the object's memory has been given back to
       it. */
    object->allocator = allocator ? CFRetain(allocator) : NULL;
    object->finalize = finalize;
    object->size = size;
    return object;
}

bool cf_is_type(CFTypeRef cf, uint32_t type) {
    return cf != NULL && ((const struct cf_object *)cf)->type == type;
}

CFTypeRef CFRetain(CFTypeRef cf) {
    if (cf == NULL) {
        return NULL;
    }
    struct cf_object *object = (struct cf_object *)cf;
    if (!object->immortal) {
        /* Relaxed order is enough, because the caller already holds a reference and the object
           cannot disappear meanwhile. */
        __atomic_add_fetch(&object->refcount, 1, __ATOMIC_RELAXED);
    }
    return cf;
}

void CFRelease(CFTypeRef cf) {
    if (cf == NULL) {
        return;
    }
    struct cf_object *object = (struct cf_object *)cf;
    if (object->immortal) {
        return;
    }
    /* Release order publishes this thread's writes to the object, and acquire order lets the
       thread that reaches zero see those of the others before it finalizes. */
    if (__atomic_sub_fetch(&object->refcount, 1, __ATOMIC_ACQ_REL) != 0) {
        return;
    }
    if (object->finalize) {
        object->finalize(object);
    }
    /* Read before the wipe below, which clears the header that holds it. */
    CFAllocatorRef allocator = object->allocator;
    memset(object, 0, object->size);
    cf_deallocate(allocator, object);
    if (allocator != NULL) {
        /* Has to come after cf_deallocate, which still calls into the allocator; this may be its
           last reference. */
        CFRelease(allocator);
    }
}

CFIndex CFGetRetainCount(CFTypeRef cf) {
    return cf ? __atomic_load_n(&((const struct cf_object *)cf)->refcount, __ATOMIC_RELAXED) : 0;
}

/* ---- allocators ---- */

static void s_allocator_finalize(struct cf_object *object) {
    struct __CFAllocator *allocator = (struct __CFAllocator *)object;
    if (allocator->context.release) {
        allocator->context.release(allocator->context.info);
    }
}

/* The allocator argument supplies memory for the new allocator object itself. The allocate and
   deallocate callbacks are required because cf_allocate and cf_deallocate call them unchecked,
   whereas retain and release are optional. The context is copied, so the caller's struct need not
   outlive the call. */
CFAllocatorRef CFAllocatorCreate(CFAllocatorRef allocator, CFAllocatorContext *context) {
    if (context == NULL || context->allocate == NULL || context->deallocate == NULL) {
        return NULL;
    }
    struct __CFAllocator *created =
        cf_object_create(allocator, sizeof(struct __CFAllocator), CF_TYPE_ALLOCATOR, s_allocator_finalize);
    if (created == NULL) {
        return NULL;
    }
    created->context = *context;
    if (context->retain) {
        /* The retain callback may return a different pointer; that one is then passed to the other
           callbacks. */
        created->context.info = (void *)context->retain(context->info);
    }
    return created;
}

void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint) {
    (void)hint;
    /* A negative size is refused here, since the cast would make it a huge one. */
    return size < 0 ? NULL : cf_allocate(allocator, (size_t)size);
}

void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr) {
    cf_deallocate(allocator, ptr);
}

/* ---- data ---- */

static void s_data_finalize(struct cf_object *object) {
    struct __CFData *data = (struct __CFData *)object;
    /* The bytes go back first and the deallocator's reference is dropped after, as the deallocator
       is needed for the first step. A NULL deallocator means free() and has no reference to drop. */
    if (data->bytes_deallocator != kCFAllocatorNull) {
        cf_deallocate(data->bytes_deallocator, (void *)data->bytes);
    }
    if (data->bytes_deallocator != NULL && data->bytes_deallocator != kCFAllocatorNull) {
        CFRelease(data->bytes_deallocator);
    }
}

/* Object and bytes share one block, so a 10-byte value needs sizeof(struct __CFData) + 10 bytes
   and a single deallocation. NULL bytes are accepted when length is 0. */
CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length) {
    if (length < 0 || (length > 0 && bytes == NULL)) {
        return NULL;
    }
    struct __CFData *data =
        cf_object_create(allocator, sizeof(struct __CFData) + (size_t)length, CF_TYPE_DATA, s_data_finalize);
    if (data == NULL) {
        return NULL;
    }
    uint8_t *inline_bytes = (uint8_t *)(data + 1);
    if (length > 0) {
        memcpy(inline_bytes, bytes, (size_t)length);
    }
    data->bytes = inline_bytes;
    data->length = length;
    data->bytes_deallocator = kCFAllocatorNull;
    return data;
}

/* Takes over the caller's buffer according to bytesDeallocator: NULL means free() at release, so
   the bytes must come from malloc, and kCFAllocatorNull leaves them to the caller, who must keep
   them valid as long as the object. If creation returns NULL, the buffer still belongs to the
   caller. */
CFDataRef CFDataCreateWithBytesNoCopy(
    CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length, CFAllocatorRef bytesDeallocator) {
    if (length < 0 || (length > 0 && bytes == NULL)) {
        return NULL;
    }
    struct __CFData *data = cf_object_create(allocator, sizeof(struct __CFData), CF_TYPE_DATA, s_data_finalize);
    if (data == NULL) {
        return NULL;
    }
    data->bytes = bytes;
    data->length = length;
    data->bytes_deallocator = bytesDeallocator;
    if (bytesDeallocator != NULL && bytesDeallocator != kCFAllocatorNull) {
        CFRetain(bytesDeallocator);
    }
    return data;
}

const uint8_t *CFDataGetBytePtr(CFDataRef theData) {
    return theData ? theData->bytes : NULL;
}

CFIndex CFDataGetLength(CFDataRef theData) {
    return theData ? theData->length : 0;
}

/* ---- dictionaries ---- */

static void s_dictionary_finalize(struct cf_object *object) {
    struct __CFDictionary *dict = (struct __CFDictionary *)object;
    /* Entries added to a retaining dictionary each hold one reference, given back here; keys were
       not retained. */
    if (dict->retains_values) {
        for (CFIndex i = 0; i < dict->count; ++i) {
            if (dict->values[i] != NULL) {
                CFRelease(dict->values[i]);
            }
        }
    }
    cf_deallocate(object->allocator, dict->keys);
    cf_deallocate(object->allocator, dict->values);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator,
    CFIndex capacity,
    const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks) {
    /* Key callbacks are refused because keys are matched by pointer, and the one accepted set of
       value callbacks is recognised by its address. */
    if (capacity < 0 || keyCallBacks != NULL ||
        (valueCallBacks != NULL && valueCallBacks != &kCFTypeDictionaryValueCallBacks)) {
        return NULL;
    }
    struct __CFDictionary *dict =
        cf_object_create(allocator, sizeof(struct __CFDictionary), CF_TYPE_DICTIONARY, s_dictionary_finalize);
    if (dict == NULL) {
        return NULL;
    }
    dict->capacity = capacity;
    dict->retains_values = valueCallBacks == &kCFTypeDictionaryValueCallBacks;
    return dict;
}

/* The address of this constant is what selects retaining; its NULL members are not called. */
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, NULL, NULL, NULL, NULL};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, NULL, NULL, NULL, NULL, NULL};

/* Builds on an unbounded mutable dictionary. kCFTypeDictionaryKeyCallBacks is accepted but not
   passed on, so keys are still matched by pointer. When keys repeat, the first pair stays and the
   count ends up below numValues. */
CFDictionaryRef CFDictionaryCreate(
    CFAllocatorRef allocator,
    const void **keys,
    const void **values,
    CFIndex numValues,
    const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks) {
    if (numValues < 0 || (numValues > 0 && (keys == NULL || values == NULL)) ||
        (keyCallBacks != NULL && keyCallBacks != &kCFTypeDictionaryKeyCallBacks)) {
        return NULL;
    }
    CFMutableDictionaryRef dict = CFDictionaryCreateMutable(allocator, 0, NULL, valueCallBacks);
    if (dict == NULL) {
        return NULL;
    }
    for (CFIndex i = 0; i < numValues; ++i) {
        CFDictionaryAddValue(dict, keys[i], values[i]);
    }
    return dict;
}

/* Linear search by pointer identity: two strings with equal text at different addresses are
   different keys. Returns -1 when the key is absent. */
static CFIndex s_find(CFDictionaryRef dict, const void *key) {
    for (CFIndex i = 0; i < dict->count; ++i) {
        if (dict->keys[i] == key) {
            return i;
        }
    }
    return -1;
}

/* Adds but does not replace: a key already present keeps its old value. A full dictionary or a
   failed allocation also leaves the contents unchanged, and the caller is not told. */
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value) {
    if (theDict == NULL || s_find(theDict, key) >= 0) {
        return;
    }
    if (theDict->capacity > 0 && theDict->count >= theDict->capacity) {
        return;
    }
    if (theDict->count == theDict->slots) {
        /* Room grows 8, 16, 32, so the ninth entry triggers the first copy. Both new arrays are
           obtained before the old ones are touched, which keeps the dictionary intact if either
           allocation fails. */
        CFIndex slots = theDict->slots ? theDict->slots * 2 : 8;
        CFAllocatorRef a = theDict->base.allocator;
        const void **keys = cf_allocate(a, sizeof(void *) * (size_t)slots);
        const void **values = cf_allocate(a, sizeof(void *) * (size_t)slots);
        if (keys == NULL || values == NULL) {
            /* One of the two may have succeeded; cf_deallocate ignores NULL, so both can be
               passed. */
            cf_deallocate(a, keys);
            cf_deallocate(a, values);
            return;
        }
        if (theDict->count > 0) {
            memcpy(keys, theDict->keys, sizeof(void *) * (size_t)theDict->count);
            memcpy(values, theDict->values, sizeof(void *) * (size_t)theDict->count);
        }
        cf_deallocate(a, theDict->keys);
        cf_deallocate(a, theDict->values);
        theDict->keys = keys;
        theDict->values = values;
        theDict->slots = slots;
    }
    theDict->keys[theDict->count] = key;
    if (theDict->retains_values && value != NULL) {
        CFRetain(value);
    }
    theDict->values[theDict->count] = value;
    theDict->count++;
}

const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key) {
    if (theDict == NULL) {
        return NULL;
    }
    CFIndex i = s_find(theDict, key);
    /* The value is returned without a retain. NULL can mean an absent key or a stored NULL. */
    return i >= 0 ? theDict->values[i] : NULL;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    return theDict ? theDict->count : 0;
}

/* ---- strings ---- */

CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding) {
    if (cStr == NULL) {
        return NULL;
    }
    const size_t length = strlen(cStr);
    /* ASCII input is refused if a byte has its high bit set. */
    if (encoding == kCFStringEncodingASCII) {
        for (size_t i = 0; i < length; ++i) {
            if ((unsigned char)cStr[i] > 0x7F) {
                return NULL;
            }
        }
    } else if (encoding != kCFStringEncodingUTF8) {
        return NULL;
    }
    /* The text and its NUL sit behind the struct in the same block, so no finalizer is needed. */
    struct __CFString *string = cf_object_create(alloc, sizeof(struct __CFString) + length + 1, CF_TYPE_STRING, NULL);
    if (string == NULL) {
        return NULL;
    }
    char *text = (char *)(string + 1);
    memcpy(text, cStr, length + 1);
    string->text = text;
    string->length = length;
    return string;
}

/* Counts UTF-16 units by looking at lead bytes and skipping continuation bytes (10xxxxxx). The 7
   bytes of "aé😀" give 1 for 0x61, 1 for 0xC3 and 2 for 0xF0, so 4 units. */
CFIndex CFStringGetLength(CFStringRef theString) {
    if (!cf_is_type(theString, CF_TYPE_STRING)) {
        return 0;
    }
    CFIndex units = 0;
    for (size_t i = 0; i < theString->length; ++i) {
        const unsigned char c = (unsigned char)theString->text[i];
        if ((c & 0xC0) != 0x80) {
            units += (c >= 0xF0) ? 2 : 1; /* four-byte sequences are surrogate pairs */
        }
    }
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
    /* Three bytes per UTF-16 unit is the UTF-8 worst case, as a four-byte sequence already counts
       as two units. The terminator is not included: length 4 gives 12, so a buffer needs 13. */
    return encoding == kCFStringEncodingASCII ? length : length * 3;
}

Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding) {
    if (!cf_is_type(theString, CF_TYPE_STRING) || buffer == NULL || bufferSize <= 0) {
        return false;
    }
    if (encoding == kCFStringEncodingASCII) {
        for (size_t i = 0; i < theString->length; ++i) {
            if ((unsigned char)theString->text[i] > 0x7F) {
                return false;
            }
        }
    } else if (encoding != kCFStringEncodingUTF8) {
        return false;
    }
    /* The NUL must fit too: 5 bytes of text need a bufferSize of 6. Text is not truncated; on
       failure the buffer stays untouched. */
    if ((CFIndex)theString->length + 1 > bufferSize) {
        return false;
    }
    memcpy(buffer, theString->text, theString->length + 1);
    return true;
}

/* The pointer leads into the string object and is valid only while that object lives. */
const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding) {
    (void)encoding;
    return cf_is_type(theString, CF_TYPE_STRING) ? theString->text : NULL;
}

/* ---- booleans and errors ---- */

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
    /* NULL reads as false. */
    return boolean ? boolean->value : 0;
}

CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFErrorDomain domain, CFIndex code, CFDictionaryRef userInfo) {
    (void)userInfo;
    struct __CFError *error = cf_object_create(allocator, sizeof(struct __CFError), CF_TYPE_ERROR, NULL);
    if (error == NULL) {
        return NULL;
    }
    /* Stored without a retain, so the domain must outlive the error, as the static
       kCFErrorDomainOSStatus does. */
    error->domain = domain;
    error->code = code;
    return error;
}

CFIndex CFErrorGetCode(CFErrorRef err) {
    return err ? err->code : 0;
}

/* ---- arrays ---- */

struct __CFArray {
    struct cf_object base;
    bool retains;
    CFIndex capacity; /* 0: unbounded */
    CFIndex count;
    CFIndex slots;
    const void **values;
};

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, NULL, NULL, NULL, NULL};

static void s_array_finalize(struct cf_object *object) {
    struct __CFArray *array = (struct __CFArray *)object;
    if (array->retains) {
        for (CFIndex i = 0; i < array->count; ++i) {
            /* Stored NULL elements need no check, as CFRelease ignores NULL. */
            CFRelease(array->values[i]);
        }
    }
    cf_deallocate(object->allocator, (void *)array->values);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks *callBacks) {
    if (capacity < 0) {
        return NULL;
    }
    struct __CFArray *array = cf_object_create(allocator, sizeof(struct __CFArray), CF_TYPE_ARRAY, s_array_finalize);
    if (array == NULL) {
        return NULL;
    }
    /* Callbacks other than kCFTypeArrayCallBacks, NULL included, give an array of plain pointers
       that are neither retained nor released. */
    array->retains = callBacks == &kCFTypeArrayCallBacks;
    array->capacity = capacity;
    return array;
}

/* Does nothing when the array is NULL, at its capacity or unable to grow; callers can detect that
   by the unchanged count. */
void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value) {
    if (theArray == NULL || (theArray->capacity > 0 && theArray->count >= theArray->capacity)) {
        return;
    }
    if (theArray->count == theArray->slots) {
        /* Room grows 4, 8, 16, so the fifth append copies four pointers. The old buffer is freed
           after the copy, and a failed allocation leaves it in place. */
        CFIndex slots = theArray->slots == 0 ? 4 : theArray->slots * 2;
        const void **grown = cf_allocate(theArray->base.allocator, (size_t)slots * sizeof(void *));
        if (grown == NULL) {
            return;
        }
        if (theArray->count > 0) {
            memcpy((void *)grown, (const void *)theArray->values, (size_t)theArray->count * sizeof(void *));
        }
        cf_deallocate(theArray->base.allocator, (void *)theArray->values);
        theArray->values = grown;
        theArray->slots = slots;
    }
    if (theArray->retains && value != NULL) {
        CFRetain(value);
    }
    theArray->values[theArray->count++] = value;
}

CFArrayRef
CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues, const CFArrayCallBacks *callBacks) {
    CFMutableArrayRef array = CFArrayCreateMutable(allocator, 0, callBacks);
    if (array == NULL) {
        return NULL;
    }
    for (CFIndex i = 0; i < numValues; ++i) {
        CFArrayAppendValue(array, values[i]);
    }
    /* Appending reports no failure, so a short count is the sign that one happened; releasing the
       array then drops the references taken so far. A negative numValues also ends here, because
       the loop does not run and count stays 0. */
    if (array->count != numValues) {
        CFRelease(array);
        return NULL;
    }
    return array;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
    return theArray != NULL ? theArray->count : 0;
}

/* An index outside 0 to count - 1 gives NULL. The element is returned without a retain, so a
   caller that keeps it beyond the array's life must retain it. */
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    if (theArray == NULL || idx < 0 || idx >= theArray->count) {
        return NULL;
    }
    return theArray->values[idx];
}
