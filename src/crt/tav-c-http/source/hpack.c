/* HPACK static table, dynamic table (compression context) and their reverse lookups. */
#include <tav/http/private/hpack.h>

#include <tav/common/assert.h>
#include <tav/common/logging.h>

#include <string.h>

/* s_static_header_table and s_static_header_table_name_only, generated from the committed table. */
#include "hpack_static_table.inc"

/* Keeps the HPACK index space: a static table at indexes 1 to 61 and, per context, a dynamic table
   from 62 upwards, newest entry first. The dynamic table is a ring whose newest slot is `first`;
   inserting moves `first` back by one and evicting takes the slot at the far end. Hash tables lead
   from a header or a bare name back to a static index or a ring slot. The static lookups are
   shared by the contexts and must be built first. Insertions and size changes evict before they
   touch the ring, and reallocating the ring rebuilds its lookups. */
static const size_t s_hpack_dynamic_table_initial_size = 4096;
/* Counts ring slots, not bytes. An entry is charged at least 32 bytes, so a table limited to 4096
   bytes holds at most 128 entries and does not outgrow 512 slots. */
static const size_t s_hpack_dynamic_table_initial_elements = 512;
/* Largest limit that tav_hpack_resize_dynamic_table accepts, measured in HPACK entry sizes rather
   than in allocated memory. */
static const size_t s_hpack_dynamic_table_max_size = 16 * 1024 * 1024;
static const float s_hpack_dynamic_table_buffer_growth_rate = 1.5F;

/* HPACK index 0 names no entry, so the static arrays have 62 slots for 61 usable headers, and the
   first dynamic index equals the array size. */
enum { S_STATIC_TABLE_SIZE = 62, S_FIRST_DYNAMIC_INDEX = 62 };

static struct tav_hash_table s_static_header_reverse_lookup;
static struct tav_hash_table s_static_header_reverse_lookup_name_only;
/* A flag, not a count: repeated init calls do nothing, and one clean up drops the tables however
   many init calls came before. */
static bool s_static_table_built;

#define HPACK_LOGF(level, ctx, text, ...)                                                                              \
    TAV_LOGF_##level((ctx)->log_subject, "id=%p [HPACK]: " text, (ctx)->log_id, __VA_ARGS__)
/* Passing the text through "%s" keeps a percent sign in it from being read as a format and gives
   the variadic part an argument. */
#define HPACK_LOG(level, ctx, text) HPACK_LOGF(level, ctx, "%s", text)

/* ---- hashing of headers and names ---- */

static uint64_t s_header_hash(const void *key) {
    const struct tav_http_header *header = key;
    /* `compression` takes no part in the hash or in s_header_eq, so headers that differ only in
       that field count as the same key. */
    return tav_hash_combine(tav_hash_byte_cursor_ptr(&header->name), tav_hash_byte_cursor_ptr(&header->value));
}

static bool s_header_eq(const void *a, const void *b) {
    const struct tav_http_header *left = a;
    const struct tav_http_header *right = b;
    return tav_byte_cursor_eq(&left->name, &right->name) && tav_byte_cursor_eq(&left->value, &right->value);
}

/* Keys of the name tables point at a cursor: a name cursor, or a header (whose first member is its name). */
static bool s_name_eq(const void *a, const void *b) {
    return tav_byte_cursor_eq(a, b);
}

/* ---- static table ---- */

void tav_hpack_static_table_init(struct tav_allocator *allocator) {
    if (s_static_table_built) {
        return;
    }
    int result = tav_hash_table_init(
        &s_static_header_reverse_lookup, allocator, S_STATIC_TABLE_SIZE - 1, s_header_hash, s_header_eq, NULL, NULL);
    TAV_FATAL_ASSERT(TAV_OP_SUCCESS == result);
    result = tav_hash_table_init(
        &s_static_header_reverse_lookup_name_only,
        allocator,
        S_STATIC_TABLE_SIZE - 1,
        tav_hash_byte_cursor_ptr,
        s_name_eq,
        NULL,
        NULL);
    TAV_FATAL_ASSERT(TAV_OP_SUCCESS == result);

    /* From the end, so that a name occurring several times keeps its lowest index. */
    for (size_t i = S_STATIC_TABLE_SIZE - 1; i > 0; --i) {
        /* The index itself travels in the value pointer, so a lookup gets it back with a cast and
           no element needs an allocation. */
        result = tav_hash_table_put(&s_static_header_reverse_lookup, &s_static_header_table[i], (void *)i, NULL);
        TAV_FATAL_ASSERT(TAV_OP_SUCCESS == result);
        result = tav_hash_table_put(
            &s_static_header_reverse_lookup_name_only, &s_static_header_table_name_only[i], (void *)i, NULL);
        TAV_FATAL_ASSERT(TAV_OP_SUCCESS == result);
    }
    s_static_table_built = true;
}

void tav_hpack_static_table_clean_up(void) {
    if (!s_static_table_built) {
        return;
    }
    tav_hash_table_clean_up(&s_static_header_reverse_lookup);
    tav_hash_table_clean_up(&s_static_header_reverse_lookup_name_only);
    s_static_table_built = false;
}

/* ---- context ---- */

int tav_hpack_context_init(
    struct tav_hpack_context *context,
    struct tav_allocator *allocator,
    tav_log_subject_t log_subject,
    const void *log_id) {
    TAV_PRECONDITION(context);
    TAV_PRECONDITION(allocator);
    /* tav_hpack_find_index searches the static lookups without checking that they exist, so a
       context may not be set up before them. */
    TAV_FATAL_ASSERT(s_static_table_built);
    memset(context, 0, sizeof(*context));
    context->allocator = allocator;
    context->log_subject = log_subject;
    context->log_id = log_id;
    context->max_size = s_hpack_dynamic_table_initial_size;
    context->capacity = s_hpack_dynamic_table_initial_elements;
    context->entries = tav_mem_calloc(allocator, context->capacity, sizeof(struct tav_http_header));
    if (!context->entries) {
        goto error;
    }
    if (tav_hash_table_init(
            &context->lookup_by_header,
            allocator,
            s_hpack_dynamic_table_initial_elements,
            s_header_hash,
            s_header_eq,
            NULL,
            NULL)) {
        goto error;
    }
    if (tav_hash_table_init(
            &context->lookup_by_name,
            allocator,
            s_hpack_dynamic_table_initial_elements,
            tav_hash_byte_cursor_ptr,
            s_name_eq,
            NULL,
            NULL)) {
        goto error;
    }
    return TAV_OP_SUCCESS;

/* Reached before any entry is stored, so releasing the ring array is enough. The final memset
   leaves no stale pointers behind for the caller. */
error:
    tav_hash_table_clean_up(&context->lookup_by_header);
    tav_hash_table_clean_up(&context->lookup_by_name);
    if (context->entries) {
        tav_mem_release(allocator, context->entries);
    }
    memset(context, 0, sizeof(*context));
    return TAV_OP_ERR;
}

static struct tav_http_header *s_slot(const struct tav_hpack_context *context, size_t slot) {
    return &context->entries[slot];
}

/* Ring slot of the oldest entry. */
static size_t s_oldest_slot(const struct tav_hpack_context *context) {
    /* Entries run from `first` upwards and wrap: with capacity 512, first 511 and count 3 they sit
       in slots 511, 0 and 1, and (511 + 3 - 1) % 512 gives 1. Callers check that count is above
       zero, since an empty ring may have capacity 0 and the modulo would then divide by zero. */
    return (context->first + context->count - 1) % context->capacity;
}

static void s_release_entry_bytes(struct tav_hpack_context *context, struct tav_http_header *entry) {
    /* One allocation holds name then value; an entry with both empty owns nothing. */
    if (entry->name.len > 0) {
        /* The name comes first in the shared allocation, so its pointer is the one to release.
           With an empty name the value starts at offset 0 and its pointer takes that role. */
        tav_mem_release(context->allocator, entry->name.ptr);
    } else if (entry->value.len > 0) {
        tav_mem_release(context->allocator, entry->value.ptr);
    }
    memset(entry, 0, sizeof(*entry));
}

void tav_hpack_context_clean_up(struct tav_hpack_context *context) {
    TAV_PRECONDITION(context);
    if (context->entries) {
        while (context->count > 0) {
            /* `first` stays put while count falls, so each pass lands on the next oldest entry. */
            s_release_entry_bytes(context, s_slot(context, s_oldest_slot(context)));
            --context->count;
        }
        tav_mem_release(context->allocator, context->entries);
    }
    tav_hash_table_clean_up(&context->lookup_by_header);
    tav_hash_table_clean_up(&context->lookup_by_name);
    memset(context, 0, sizeof(*context));
}

size_t tav_hpack_get_header_size(const struct tav_http_header *header) {
    /* HPACK charges 32 bytes per entry on top of the text: a 10 byte name and a 15 byte value cost
       57. Inserting and evicting must use the same formula, or `size` would drift away from the
       real contents. */
    return header->name.len + header->value.len + 32;
}

size_t tav_hpack_get_dynamic_table_num_elements(const struct tav_hpack_context *context) {
    return context->count;
}

size_t tav_hpack_get_dynamic_table_max_size(const struct tav_hpack_context *context) {
    return context->max_size;
}

const struct tav_http_header *tav_hpack_get_header(const struct tav_hpack_context *context, size_t index) {
    /* With two dynamic entries the valid indexes are 1 to 63. The bound also keeps the modulo
       below away from a ring of capacity 0, because a dynamic index passes only when count is
       above zero. */
    if (index == 0 || index >= context->count + S_FIRST_DYNAMIC_INDEX) {
        tav_raise_error(TAV_ERROR_INVALID_INDEX);
        return NULL;
    }
    if (index < S_STATIC_TABLE_SIZE) {
        return &s_static_header_table[index];
    }
    /* With first 511 and capacity 512, index 62 maps to slot 511 and index 63 wraps to slot 0. The
       pointer leads into the ring, so it holds only until that entry is evicted or the ring is
       reallocated. */
    return s_slot(context, (context->first + index - S_FIRST_DYNAMIC_INDEX) % context->capacity);
}

size_t tav_hpack_find_index(
    const struct tav_hpack_context *context,
    const struct tav_http_header *header,
    bool search_value,
    bool *found_value) {
    *found_value = false;
    struct tav_hash_element *elem = NULL;

    if (search_value) {
        /* A match on an entry with an empty value leaves `found_value` false, so the caller sees
           it as a name match even though the whole header was equal. */
        tav_hash_table_find(&s_static_header_reverse_lookup, header, &elem);
        if (elem) {
            *found_value = ((const struct tav_http_header *)elem->key)->value.len > 0;
            return (size_t)elem->value;
        }
        tav_hash_table_find(&context->lookup_by_header, header, &elem);
        if (elem) {
            *found_value = ((const struct tav_http_header *)elem->key)->value.len > 0;
            size_t slot = (size_t)elem->value;
            /* Inverse of the mapping in tav_hpack_get_header. Adding the capacity first keeps the
               unsigned subtraction from wrapping: slot 0 with first 511 and capacity 512 gives 1,
               hence index 63. */
            return (slot + context->capacity - context->first) % context->capacity + S_FIRST_DYNAMIC_INDEX;
        }
    }
    /* Fallback when no whole header matched or the value was not searched. The static table goes
       first, so its index wins over a dynamic entry with the same name. */
    tav_hash_table_find(&s_static_header_reverse_lookup_name_only, &header->name, &elem);
    if (elem) {
        return (size_t)elem->value;
    }
    tav_hash_table_find(&context->lookup_by_name, &header->name, &elem);
    if (elem) {
        size_t slot = (size_t)elem->value;
        return (slot + context->capacity - context->first) % context->capacity + S_FIRST_DYNAMIC_INDEX;
    }
    /* Index 0 is no valid entry, so it can stand for "not found". */
    return 0;
}

/* Evicts oldest entries until the size is at most `target`. */
static int s_dynamic_table_shrink(struct tav_hpack_context *context, size_t target) {
    while (context->size > target && context->count > 0) {
        size_t slot = s_oldest_slot(context);
        struct tav_http_header *entry = s_slot(context, slot);
        context->size -= tav_hpack_get_header_size(entry);
        --context->count;

        int was_present = 0;
        /* The lookups hash and compare the entry's name and value, so both removals must come
           before the bytes are released at the end of the loop. */
        if (tav_hash_table_remove(&context->lookup_by_header, entry, NULL, &was_present)) {
            HPACK_LOG(ERROR, context, "Failed to remove header from the reverse lookup table");
            return TAV_OP_ERR;
        }
        /* A newer entry with the same name keeps its own element. */
        struct tav_hash_element *elem = NULL;
        tav_hash_table_find(&context->lookup_by_name, &entry->name, &elem);
        if (elem && (size_t)elem->value == slot) {
            if (tav_hash_table_remove_element(&context->lookup_by_name, elem)) {
                HPACK_LOG(ERROR, context, "Failed to remove header from the reverse lookup (name-only) table");
                return TAV_OP_ERR;
            }
        }
        s_release_entry_bytes(context, entry);
    }
    return TAV_OP_SUCCESS;
}

/* Reallocates the ring to `new_capacity` slots, oldest-last order kept from slot 0, and rebuilds both
 * lookups (their keys point into the ring). */
static int s_dynamic_table_resize_buffer(struct tav_hpack_context *context, size_t new_capacity) {
    TAV_ASSERT(new_capacity >= context->count);
    /* The stored keys point into the old array, which is released below, so no element may outlive
       it. */
    tav_hash_table_clear(&context->lookup_by_header);
    tav_hash_table_clear(&context->lookup_by_name);

    struct tav_http_header *new_entries = NULL;
    if (new_capacity > 0) {
        new_entries = tav_mem_calloc(context->allocator, new_capacity, sizeof(struct tav_http_header));
        if (!new_entries) {
            return TAV_OP_ERR;
        }
    }
    if (context->count > 0) {
        /* The used slots form at most two runs. With capacity 4, first 3 and count 3, one entry is
           copied from slot 3 and two from slots 0 and 1. With first 1 and count 2 the run is cut
           from 3 to 2 and the second copy has length zero. */
        size_t to_end = context->capacity - context->first;
        if (to_end > context->count) {
            to_end = context->count;
        }
        memcpy(new_entries, &context->entries[context->first], to_end * sizeof(struct tav_http_header));
        memcpy(new_entries + to_end, context->entries, (context->count - to_end) * sizeof(struct tav_http_header));
    }
    if (context->entries) {
        tav_mem_release(context->allocator, context->entries);
    }
    context->entries = new_entries;
    context->capacity = new_capacity;
    context->first = 0;

    /* After the copy the newest entry is in slot 0, so `i` is both the position in age order and
       the slot to record. */
    for (size_t i = 0; i < context->count; ++i) {
        if (tav_hash_table_put(&context->lookup_by_header, &context->entries[i], (void *)i, NULL)) {
            return TAV_OP_ERR;
        }
        if (tav_hash_table_put(&context->lookup_by_name, &context->entries[i], (void *)i, NULL)) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

int tav_hpack_insert_header(struct tav_hpack_context *context, const struct tav_http_header *header) {
    TAV_PRECONDITION(context);
    TAV_PRECONDITION(header);
    /* A limit of zero turns the table off. That is no error: the header simply goes unindexed. */
    if (context->max_size == 0) {
        return TAV_OP_SUCCESS;
    }
    const size_t header_size = tav_hpack_get_header_size(header);
    if (header_size > context->max_size) {
        /* Too large to store: the table ends up empty. */
        return s_dynamic_table_shrink(context, 0);
    }
    /* The subtraction cannot wrap, as larger headers returned above. A 57 byte header under a 4096
       limit shrinks the table to 4039. Evicting releases bytes before the new header is copied, so
       `header` must not point into this table's own entries. */
    if (s_dynamic_table_shrink(context, context->max_size - header_size)) {
        return TAV_OP_ERR;
    }

    /* A full ring of 512 grows to 768. Capacity 0, left by resizing an empty table, restarts at
       the initial 512 slots. */
    if (context->count == context->capacity) {
        size_t new_capacity = context->count == 0
                                  ? s_hpack_dynamic_table_initial_elements
                                  : (size_t)((float)context->count * s_hpack_dynamic_table_buffer_growth_rate);
        /* A ring of one slot grown by half would stay at one slot. */
        if (new_capacity <= context->count) {
            new_capacity = context->count + 1;
        }
        if (s_dynamic_table_resize_buffer(context, new_capacity)) {
            return TAV_OP_ERR;
        }
    }

    uint8_t *bytes = NULL;
    const size_t total = header->name.len + header->value.len;
    if (total > 0) {
        /* The header's text is copied, so the caller's buffers may change once this returns. */
        bytes = tav_mem_acquire(context->allocator, total);
        if (!bytes) {
            return TAV_OP_ERR;
        }
        if (header->name.len > 0) {
            memcpy(bytes, header->name.ptr, header->name.len);
        }
        if (header->value.len > 0) {
            memcpy(bytes + header->name.len, header->value.ptr, header->value.len);
        }
    }

    /* Steps back one slot, wrapping from 0 to the last one. The eviction and growth above
       guarantee that this slot is free. */
    context->first = (context->first == 0 ? context->capacity : context->first) - 1;
    ++context->count;
    context->size += header_size;
    struct tav_http_header *entry = s_slot(context, context->first);
    entry->name.len = header->name.len;
    entry->name.ptr = header->name.len > 0 ? bytes : NULL;
    entry->value.len = header->value.len;
    entry->value.ptr = header->value.len > 0 ? bytes + header->name.len : NULL;
    entry->compression = header->compression;

    /* The slot is recorded rather than the HPACK index, because each insertion shifts the index of
       older entries by one while their slots stay fixed until the ring is reallocated. */
    if (tav_hash_table_put(&context->lookup_by_header, entry, (void *)context->first, NULL)) {
        return TAV_OP_ERR;
    }
    if (tav_hash_table_put(&context->lookup_by_name, entry, (void *)context->first, NULL)) {
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

int tav_hpack_resize_dynamic_table(struct tav_hpack_context *context, size_t new_max_size) {
    TAV_PRECONDITION(context);
    if (new_max_size == context->max_size) {
        return TAV_OP_SUCCESS;
    }
    /* Tested before anything is evicted, so a refused size leaves the table as it was. */
    if (new_max_size > s_hpack_dynamic_table_max_size) {
        HPACK_LOGF(
            ERROR,
            context,
            "New dynamic table max size %zu is greater than the supported max size (%zu)",
            new_max_size,
            s_hpack_dynamic_table_max_size);
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    if (s_dynamic_table_shrink(context, new_max_size)) {
        return TAV_OP_ERR;
    }
    /* Trims the ring to exactly the surviving entries, possibly none. The next insertion that
       evicts nothing finds it full and grows it. */
    if (s_dynamic_table_resize_buffer(context, context->count)) {
        return TAV_OP_ERR;
    }
    /* Set last, so a failure above leaves the old limit in force. */
    context->max_size = new_max_size;
    return TAV_OP_SUCCESS;
}
