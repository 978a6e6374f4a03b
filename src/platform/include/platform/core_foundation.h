/*
 * The part of the desktop object framework that the key stand-in and its callers use: reference-counted
 * objects (data, mutable dictionaries, strings, booleans, errors), allocators with caller callbacks.
 *
 * Every object made by a Create/Copy call starts with one reference and is ended with CFRelease; the
 * constants (kCFBooleanTrue, attribute keys, ...) are never released. Memory comes from the allocator
 * given at creation (NULL or kCFAllocatorDefault: the system heap).
 * Dictionaries made without callbacks compare keys by address and neither retain nor release keys or
 * values, so keys are the framework's constants and values must outlive the dictionary.
 *
 * Thread safety: reference counts are atomic; an object's contents are not locked.
 */
#ifndef PLATFORM_CORE_FOUNDATION_H
#define PLATFORM_CORE_FOUNDATION_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef const void *CFTypeRef;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned char Boolean;
typedef int32_t OSStatus;
typedef uint32_t CFStringEncoding;

typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct __CFData *CFDataRef;
typedef const struct __CFDictionary *CFDictionaryRef;
typedef struct __CFDictionary *CFMutableDictionaryRef;
typedef const struct __CFString *CFStringRef;
typedef const struct __CFBoolean *CFBooleanRef;
typedef struct __CFError *CFErrorRef;

#define kCFStringEncodingASCII 0x0600
#define kCFStringEncodingUTF8 0x08000100

/* The system heap. */
#define kCFAllocatorDefault ((CFAllocatorRef)NULL)
/* An allocator that does nothing: data made over caller bytes with it never frees them. */
extern const CFAllocatorRef kCFAllocatorNull;

typedef const void *(*CFAllocatorRetainCallBack)(const void *info);
typedef void (*CFAllocatorReleaseCallBack)(const void *info);
typedef CFStringRef (*CFAllocatorCopyDescriptionCallBack)(const void *info);
typedef void *(*CFAllocatorAllocateCallBack)(CFIndex allocSize, CFOptionFlags hint, void *info);
typedef void *(*CFAllocatorReallocateCallBack)(void *ptr, CFIndex newsize, CFOptionFlags hint, void *info);
typedef void (*CFAllocatorDeallocateCallBack)(void *ptr, void *info);
typedef CFIndex (*CFAllocatorPreferredSizeCallBack)(CFIndex size, CFOptionFlags hint, void *info);

typedef struct {
    CFIndex version;
    void *info;
    CFAllocatorRetainCallBack retain;
    CFAllocatorReleaseCallBack release;
    CFAllocatorCopyDescriptionCallBack copyDescription;
    CFAllocatorAllocateCallBack allocate;
    CFAllocatorReallocateCallBack reallocate;
    CFAllocatorDeallocateCallBack deallocate;
    CFAllocatorPreferredSizeCallBack preferredSize;
} CFAllocatorContext;

/* An allocator over the context's callbacks (allocate and deallocate are required). The allocator
 * object itself lives in memory from `allocator`. NULL when the context is unusable. */
CFAllocatorRef CFAllocatorCreate(CFAllocatorRef allocator, CFAllocatorContext *context);
void *CFAllocatorAllocate(CFAllocatorRef allocator, CFIndex size, CFOptionFlags hint);
void CFAllocatorDeallocate(CFAllocatorRef allocator, void *ptr);

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFIndex CFGetRetainCount(CFTypeRef cf);

/* A copy of the bytes. */
CFDataRef CFDataCreate(CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length);
/* Refers to the caller's bytes; when released they are given to `bytesDeallocator` (kCFAllocatorNull:
 * kept by the caller). */
CFDataRef CFDataCreateWithBytesNoCopy(
    CFAllocatorRef allocator, const uint8_t *bytes, CFIndex length, CFAllocatorRef bytesDeallocator);
const uint8_t *CFDataGetBytePtr(CFDataRef theData);
CFIndex CFDataGetLength(CFDataRef theData);

typedef struct {
    CFIndex version;
    const void *retain;
    const void *release;
    const void *copyDescription;
    const void *equal;
    const void *hash;
} CFDictionaryKeyCallBacks;

typedef struct {
    CFIndex version;
    const void *retain;
    const void *release;
    const void *copyDescription;
    const void *equal;
} CFDictionaryValueCallBacks;

/* Values are retained while stored when the dictionary is made with these value callbacks. */
extern const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;

/* Keys compare by address and are never retained; values are retained only with
 * kCFTypeDictionaryValueCallBacks (otherwise NULL callbacks: nothing retained). `capacity` 0 means unbounded;
 * otherwise adds beyond it are refused. */
CFMutableDictionaryRef CFDictionaryCreateMutable(
    CFAllocatorRef allocator,
    CFIndex capacity,
    const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks);
/* Key callbacks of framework-typed keys; keys compare by address here as well. */
extern const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
/* An immutable dictionary of `numValues` pairs (keyCallBacks NULL or kCFTypeDictionaryKeyCallBacks;
 * valueCallBacks as for CFDictionaryCreateMutable). */
CFDictionaryRef CFDictionaryCreate(
    CFAllocatorRef allocator,
    const void **keys,
    const void **values,
    CFIndex numValues,
    const CFDictionaryKeyCallBacks *keyCallBacks,
    const CFDictionaryValueCallBacks *valueCallBacks);
/* Adds the pair unless the key is already present. */
void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void *key, const void *value);
/* NULL when absent. */
const void *CFDictionaryGetValue(CFDictionaryRef theDict, const void *key);
CFIndex CFDictionaryGetCount(CFDictionaryRef theDict);

/* ASCII or UTF-8 text; NULL for text that is not valid in the encoding. */
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char *cStr, CFStringEncoding encoding);
/* The NUL-terminated text held by the string. */
const char *CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
/* The length in UTF-16 code units. */
CFIndex CFStringGetLength(CFStringRef theString);
/* The most bytes the string can need in `encoding` (UTF-8: 3 per UTF-16 unit), without the NUL. */
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
/* Copies the text with its NUL into `buffer`; false when it does not fit in `bufferSize` bytes or the
 * encoding cannot hold it. */
Boolean CFStringGetCString(CFStringRef theString, char *buffer, CFIndex bufferSize, CFStringEncoding encoding);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

typedef CFStringRef CFErrorDomain;
extern const CFErrorDomain kCFErrorDomainOSStatus;
CFErrorRef CFErrorCreate(CFAllocatorRef allocator, CFErrorDomain domain, CFIndex code, CFDictionaryRef userInfo);
CFIndex CFErrorGetCode(CFErrorRef err);

/* Arrays. With &kCFTypeArrayCallBacks the array retains its values and releases them when it goes;
 * with NULL callbacks values are kept by address only. `capacity` 0 means unbounded. */
typedef const struct __CFArray *CFArrayRef;
typedef struct __CFArray *CFMutableArrayRef;

typedef struct {
    CFIndex version;
    const void *retain;
    const void *release;
    const void *copyDescription;
    const void *equal;
} CFArrayCallBacks;

extern const CFArrayCallBacks kCFTypeArrayCallBacks;

CFArrayRef
CFArrayCreate(CFAllocatorRef allocator, const void **values, CFIndex numValues, const CFArrayCallBacks *callBacks);
CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity, const CFArrayCallBacks *callBacks);
/* Appends unless the array is full. */
void CFArrayAppendValue(CFMutableArrayRef theArray, const void *value);
CFIndex CFArrayGetCount(CFArrayRef theArray);
/* NULL for an index out of range. */
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_CORE_FOUNDATION_H */
