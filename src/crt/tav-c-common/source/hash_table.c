/* Robin Hood hash table and the runtime's hash functions. */
#include <tav/common/hash_table.h>

#include <tav/common/string.h>

/* Hash stored for a NULL key, so hash_fn is not called with NULL. It has to be non-zero, since
   zero marks an empty slot. A real key may also hash to 42; s_keys_match still tells the two
   apart. */
#define S_NULL_KEY_HASH 42u
#define S_MAX_LOAD_FACTOR 0.95

/* One slot of the table. The hash is kept beside the element so that probing, growing and deleting
   can work out an entry's home slot without calling hash_fn again. */
struct hash_table_entry {
    struct tav_hash_element element;
    uint64_t hash_code; /* 0: empty slot */
};

/* Header and slots share one allocation, which growth replaces as a whole. Pointers into slots
   therefore die when the table grows, while the tav_hash_table handle stays usable because only
   its p_impl changes. */
struct hash_table_state {
    tav_hash_fn *hash_fn;
    tav_hash_callback_eq_fn *equals_fn;
    tav_hash_callback_destroy_fn *destroy_key_fn;
    tav_hash_callback_destroy_fn *destroy_value_fn;
    struct tav_allocator *alloc;
    size_t size;
    size_t entry_count;
    /* Highest entry_count allowed before an insertion has to grow the table; kept below size so
       that one slot or more stays empty. */
    size_t max_load;
    /* Equals size - 1. As size is a power of two, masking a hash or an index with it replaces a
       modulo and handles the wrap from the last slot to slot 0. */
    size_t mask;
    double max_load_factor;
    struct hash_table_entry slots[];
};

/* ---- lookup3 ---- */

#define S_ROT(x, k) (((x) << (k)) | ((x) >> (32 - (k))))

/* Stirs one full 12-byte block into the three running words. The arguments are assigned and read
   many times, so they must be plain uint32_t variables without side effects. */
#define S_MIX(a, b, c)                                                                                                 \
    do {                                                                                                               \
        a -= c;                                                                                                        \
        a ^= S_ROT(c, 4);                                                                                              \
        c += b;                                                                                                        \
        b -= a;                                                                                                        \
        b ^= S_ROT(a, 6);                                                                                              \
        a += c;                                                                                                        \
        c -= b;                                                                                                        \
        c ^= S_ROT(b, 8);                                                                                              \
        b += a;                                                                                                        \
        a -= c;                                                                                                        \
        a ^= S_ROT(c, 16);                                                                                             \
        c += b;                                                                                                        \
        b -= a;                                                                                                        \
        b ^= S_ROT(a, 19);                                                                                             \
        a += c;                                                                                                        \
        c -= b;                                                                                                        \
        c ^= S_ROT(b, 4);                                                                                              \
        b += a;                                                                                                        \
    } while (0)

/* Closing scramble after the last 1 to 12 bytes have been added, so that those bytes also affect
   the words returned to the caller. */
#define S_FINAL(a, b, c)                                                                                               \
    do {                                                                                                               \
        c ^= b;                                                                                                        \
        c -= S_ROT(b, 14);                                                                                             \
        a ^= c;                                                                                                        \
        a -= S_ROT(c, 11);                                                                                             \
        b ^= a;                                                                                                        \
        b -= S_ROT(a, 25);                                                                                             \
        c ^= b;                                                                                                        \
        c -= S_ROT(b, 16);                                                                                             \
        a ^= c;                                                                                                        \
        a -= S_ROT(c, 4);                                                                                              \
        b ^= a;                                                                                                        \
        b -= S_ROT(a, 14);                                                                                             \
        c ^= b;                                                                                                        \
        c -= S_ROT(b, 24);                                                                                             \
    } while (0)

static inline uint32_t s_le32(const uint8_t *p) {
    uint32_t v;
    /* memcpy allows an unaligned p, where a cast to uint32_t * would not. With the swap on
       big-endian hosts, the same bytes give the same value on either byte order. */
    memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

/* Both pointers are input and output: they bring in two seeds and take away two 32-bit hashes.
   Callers must set them before the call. */
void tav_hashlittle2(const void *key, size_t length, uint32_t *pc, uint32_t *pb) {
    const uint8_t *k = key;
    uint32_t a, b, c;
    a = b = c = 0xdeadbeefu + (uint32_t)length + *pc;
    c += *pb;

    /* The test is > 12 and not >= 12 so that a non-empty key leaves 1 to 12 bytes for the switch
       and S_FINAL. A 24-byte key runs this loop once and enters the switch at case 12. */
    while (length > 12) {
        a += s_le32(k);
        b += s_le32(k + 4);
        c += s_le32(k + 8);
        S_MIX(a, b, c);
        length -= 12;
        k += 12;
    }

    /* Each case adds one byte and falls through to the lower ones, placing bytes where s_le32
       would have put them. Only bytes inside the key are read, so a short tail causes no read past
       its end. */
    switch (length) {
        case 12:
            c += (uint32_t)k[11] << 24;
            /* fall through */
        case 11:
            c += (uint32_t)k[10] << 16;
            /* fall through */
        case 10:
            c += (uint32_t)k[9] << 8;
            /* fall through */
        case 9:
            c += k[8];
            /* fall through */
        case 8:
            b += (uint32_t)k[7] << 24;
            /* fall through */
        case 7:
            b += (uint32_t)k[6] << 16;
            /* fall through */
        case 6:
            b += (uint32_t)k[5] << 8;
            /* fall through */
        case 5:
            b += k[4];
            /* fall through */
        case 4:
            a += (uint32_t)k[3] << 24;
            /* fall through */
        case 3:
            a += (uint32_t)k[2] << 16;
            /* fall through */
        case 2:
            a += (uint32_t)k[1] << 8;
            /* fall through */
        case 1:
            a += k[0];
            break;
        /* Reached only for an empty key, because the loop leaves at least one byte of any other.
           The result is then just the seeded start values, without S_FINAL. */
        case 0:
            *pc = c;
            *pb = b;
            return;
    }
    S_FINAL(a, b, c);
    *pc = c;
    *pb = b;
}

/* The seeds are by-value parameters, so tav_hashlittle2 can overwrite them in place. The primary
   result becomes the low half, which is the part the table masks for the home slot. */
static uint64_t s_lookup3(const void *bytes, size_t len, uint32_t primary, uint32_t secondary) {
    tav_hashlittle2(bytes, len, &primary, &secondary);
    return ((uint64_t)secondary << 32) | primary;
}

/* Text keys: 8 bytes per step through a multiply-xorshift chain, then a full avalanche, so that the
 * low bits a power-of-two table takes as the home slot depend on every byte. Each step costs one
 * dependent multiply chain, a quarter of what a lookup3 round over the same bytes costs: a lookup
 * in a table far larger than the caches is bound by memory latency, and a long serial hash between
 * the misses keeps fewer lookups in flight. */
static inline uint64_t s_le64(const uint8_t *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

/* The C string, tav_string and cursor hashes all end here, so equal bytes of equal length hash
   alike whichever of these forms holds them. */
static uint64_t s_hash_bytes(const uint8_t *p, size_t len) {
    const uint64_t m = 0xc6a4a7935bd1e995ull;
    /* Mixing in the length separates keys whose tails pack to the same word: the one-byte key 'a'
       and the two-byte key 'a', 0 both give k = 0x61 below, but start from different h. */
    uint64_t h = 0x3243f6a8885a308dull ^ ((uint64_t)len * m);
    for (; len >= 8; len -= 8, p += 8) {
        uint64_t k = s_le64(p) * m;
        k ^= k >> 47;
        h = (h ^ (k * m)) * m;
    }
    /* Packs the last 1 to 7 bytes low byte first, one at a time, because an 8-byte load would read
       past the key. A length that is a multiple of 8 skips this step. */
    if (len > 0) {
        uint64_t k = 0;
        for (size_t i = 0; i < len; ++i) {
            k |= (uint64_t)p[i] << (8 * i);
        }
        h = (h ^ k) * m;
    }
    /* The multiplications above carry changes only towards higher bits. These shifts bring the
       high bits back down, where the slot mask looks. */
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return h;
}

/* The key must be a terminated string, as strlen reads it. A NULL key in a table does not get
   here, since s_hash_for answers it first. */
uint64_t tav_hash_c_string(const void *item) {
    const char *text = item;
    return s_hash_bytes((const uint8_t *)text, strlen(text));
}

uint64_t tav_hash_string(const void *item) {
    const struct tav_string *str = item;
    return s_hash_bytes(tav_string_bytes(str), str->len);
}

/* The length comes from the cursor, so zero bytes inside the data count like any others. With len
   0, ptr is not dereferenced. */
uint64_t tav_hash_byte_cursor_ptr(const void *item) {
    const struct tav_byte_cursor *cursor = item;
    return s_hash_bytes(cursor->ptr, cursor->len);
}

/* Writes the low byte first through shifts, so the integer hashes below do not depend on the
   host's byte order. */
static void s_le64_bytes(uint64_t value, uint8_t out[8]) {
    for (int i = 0; i < 8; ++i) {
        out[i] = (uint8_t)(value >> (8 * i));
    }
}

/* Hashes the address itself, not what it points to, and so belongs with tav_ptr_eq. Widening to 64
   bits gives the hash a fixed 8-byte input whatever the pointer size. */
uint64_t tav_hash_ptr(const void *item) {
    uint8_t bytes[8];
    s_le64_bytes((uint64_t)(uintptr_t)item, bytes);
    return s_lookup3(bytes, sizeof(bytes), 0x28aed2a6u, 0x2b7e1516u);
}

/* item1 is the hashed data and item2 supplies the two seeds, so the arguments play different
   roles. Callers that need a stable result must pass them in a fixed order. */
uint64_t tav_hash_combine(uint64_t item1, uint64_t item2) {
    uint8_t bytes[8];
    s_le64_bytes(item1, bytes);
    return s_lookup3(bytes, sizeof(bytes), (uint32_t)(item2 >> 32), (uint32_t)item2);
}

/* FNV-1a over bytes mapped through the lower-case table, so keys that differ only in letter case
   hash alike. It needs an equality callback that ignores case in the same way. */
uint64_t tav_hash_array_ignore_case(const void *array, size_t len) {
    const uint64_t fnv_prime = 0x100000001b3ull;
    uint64_t hash = 0xcbf29ce484222325ull;
    const uint8_t *bytes = array;
    const uint8_t *lower = tav_lookup_table_to_lower_get();
    /* A NULL array gives the start value, the same result as an array of length zero. */
    if (bytes == NULL) {
        return hash;
    }
    for (size_t i = 0; i < len; ++i) {
        hash ^= lower[bytes[i]];
        hash *= fnv_prime;
    }
    return hash;
}

uint64_t tav_hash_byte_cursor_ptr_ignore_case(const void *item) {
    const struct tav_byte_cursor *cursor = item;
    return cursor ? tav_hash_array_ignore_case(cursor->ptr, cursor->len) : tav_hash_array_ignore_case(NULL, 0);
}

/* strcmp needs two terminated strings. The table meets the non-NULL part of that itself, since
   s_keys_match settles NULL keys before calling equals_fn. */
bool tav_hash_callback_c_str_eq(const void *a, const void *b) {
    return strcmp(a, b) == 0;
}

bool tav_hash_callback_string_eq(const void *a, const void *b) {
    return tav_string_eq(a, b);
}

void tav_hash_callback_string_destroy(void *a) {
    tav_string_destroy(a);
}

bool tav_ptr_eq(const void *a, const void *b) {
    return a == b;
}

/* ---- table ---- */

static size_t s_max_load_for(size_t size) {
    /* The cap at size - 1 guarantees an empty slot, without which s_emplace would loop forever.
       Size 64 gives 60.8, cut to 60; size 2 gives 1.9, cut to 1, which is also size - 1. */
    size_t by_factor = (size_t)((double)size * S_MAX_LOAD_FACTOR);
    return by_factor < size - 1 ? by_factor : size - 1;
}

/* Builds an empty slot array with the callbacks, allocator and entry count of template. The size
   must be a power of two, as mask is derived from it. */
static struct hash_table_state *s_alloc_state(const struct hash_table_state *template, size_t size) {
    size_t bytes;
    /* Checks the byte count before allocating, since a wrapped product would yield a block too
       small for the slots that size and mask describe. */
    if (__builtin_mul_overflow(size, sizeof(struct hash_table_entry), &bytes) ||
        __builtin_add_overflow(bytes, sizeof(struct hash_table_state), &bytes)) {
        tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
        return NULL;
    }
    /* Zeroed memory matters here: hash_code 0 in each slot is what makes the new table empty. */
    struct hash_table_state *state = tav_mem_calloc(template->alloc, 1, bytes);
    state->hash_fn = template->hash_fn;
    state->equals_fn = template->equals_fn;
    state->destroy_key_fn = template->destroy_key_fn;
    state->destroy_value_fn = template->destroy_value_fn;
    state->alloc = template->alloc;
    /* The count is carried over because s_grow places the old entries with s_emplace, which does
       not count them. The template built by tav_hash_table_init has a count of 0. */
    state->entry_count = template->entry_count;
    state->max_load_factor = S_MAX_LOAD_FACTOR;
    state->size = size;
    state->mask = size - 1;
    state->max_load = s_max_load_for(size);
    return state;
}

/* The size asks for slots, not entries: a table made with 64 slots grows when the 61st entry
   arrives. Either destroy callback may be NULL, in which case the table leaves that half of the
   entry alone. */
int tav_hash_table_init(
    struct tav_hash_table *map,
    struct tav_allocator *alloc,
    size_t size,
    tav_hash_fn *hash_fn,
    tav_hash_callback_eq_fn *equals_fn,
    tav_hash_callback_destroy_fn *destroy_key_fn,
    tav_hash_callback_destroy_fn *destroy_value_fn) {
    TAV_PRECONDITION(map != NULL);
    TAV_PRECONDITION(alloc != NULL);
    TAV_PRECONDITION(hash_fn != NULL);
    TAV_PRECONDITION(equals_fn != NULL);
    /* Cleared before anything can fail, so a map whose init returned an error can still be passed
       to tav_hash_table_clean_up. */
    map->p_impl = NULL;
    /* Above 2^63 no 64-bit power of two is large enough, and the doubling below would shift to 0
       and not end. */
    if (size > ((size_t)1 << 63)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    /* Rounds up to a power of two with a minimum of 2: sizes 0 and 1 give 2 slots, 100 gives 128. */
    size_t slots = 2;
    while (slots < size) {
        slots <<= 1;
    }
    struct hash_table_state template = {
        .hash_fn = hash_fn,
        .equals_fn = equals_fn,
        .destroy_key_fn = destroy_key_fn,
        .destroy_value_fn = destroy_value_fn,
        .alloc = alloc,
    };
    struct hash_table_state *state = s_alloc_state(&template, slots);
    if (!state) {
        return TAV_OP_ERR;
    }
    map->p_impl = state;
    return TAV_OP_SUCCESS;
}

static void s_destroy_entries(struct hash_table_state *state) {
    /* Without callbacks there is nothing to release per entry, so the walk over the slots is
       skipped and the memset alone empties the table. */
    if (state->destroy_key_fn || state->destroy_value_fn) {
        for (size_t i = 0; i < state->size; ++i) {
            struct hash_table_entry *entry = &state->slots[i];
            if (!entry->hash_code) {
                continue;
            }
            if (state->destroy_key_fn) {
                state->destroy_key_fn((void *)entry->element.key);
            }
            if (state->destroy_value_fn) {
                state->destroy_value_fn(entry->element.value);
            }
        }
    }
    memset(state->slots, 0, sizeof(state->slots[0]) * state->size);
    state->entry_count = 0;
}

/* A NULL p_impl is accepted, so cleaning up a moved-from map, or the same map twice, does nothing. */
void tav_hash_table_clean_up(struct tav_hash_table *map) {
    TAV_PRECONDITION(map != NULL);
    struct hash_table_state *state = map->p_impl;
    if (!state) {
        return;
    }
    s_destroy_entries(state);
    tav_mem_release(state->alloc, state);
    map->p_impl = NULL;
}

/* Keeps the allocation and its size, so refilling to the same count needs no growth. */
void tav_hash_table_clear(struct tav_hash_table *map) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    s_destroy_entries(map->p_impl);
}

/* Exchanges only the state pointers. Element pointers remain valid but now belong to the other
   map, whereas an iterator follows its map pointer and would see the other table's slots. */
void tav_hash_table_swap(struct tav_hash_table *a, struct tav_hash_table *b) {
    TAV_PRECONDITION(a != b);
    struct hash_table_state *tmp = a->p_impl;
    a->p_impl = b->p_impl;
    b->p_impl = tmp;
}

/* The target must hold no state, or its allocation would be lost. Afterwards from has a NULL
   p_impl: it may be cleaned up or initialized again, but other calls need a state. */
void tav_hash_table_move(struct tav_hash_table *to, struct tav_hash_table *from) {
    TAV_PRECONDITION(to != NULL && from != NULL && to != from);
    TAV_PRECONDITION(to->p_impl == NULL);
    to->p_impl = from->p_impl;
    from->p_impl = NULL;
}

size_t tav_hash_table_get_entry_count(const struct tav_hash_table *map) {
    return map->p_impl->entry_count;
}

static inline uint64_t s_hash_for(const struct hash_table_state *state, const void *key) {
    if (key == NULL) {
        return S_NULL_KEY_HASH;
    }
    uint64_t hash = state->hash_fn(key);
    /* A hash of 0 would make the occupied slot look empty, so it becomes 1. Keys that really hash
       to 1 merely collide with it, and equals_fn separates them. */
    return hash ? hash : 1;
}

static inline bool s_keys_match(const struct hash_table_state *state, const void *a, const void *b) {
    /* The same pointer counts as equal without asking equals_fn, and NULL matches only NULL, so
       the callback receives two non-NULL keys. */
    return a == b || (a != NULL && b != NULL && state->equals_fn(a, b));
}

static inline size_t s_distance(const struct hash_table_state *state, size_t index, uint64_t hash_code) {
    /* Steps from the home slot to index, correct across the wrap thanks to unsigned arithmetic.
       With 8 slots, home 6 and index 1, (1 - 6) & 7 is 3: the path 7, 0, 1. */
    return (index - (size_t)hash_code) & state->mask;
}

/* Finds the entry for key; when absent, *stop_index and *stop_distance tell where an insertion
 * continues the probe. */
static struct hash_table_entry *s_lookup(
    const struct hash_table_state *state,
    uint64_t hash_code,
    const void *key,
    size_t *stop_index,
    size_t *stop_distance) {
    size_t index = (size_t)hash_code & state->mask;
    for (size_t d = 0;; ++d) {
        const struct hash_table_entry *entry = &state->slots[index];
        /* An entry nearer its home than d ends the search early: had the key been stored,
           insertion would have taken this slot from that entry. The rule holds only while
           s_emplace and s_remove_at keep this order. */
        if (!entry->hash_code || (d > 0 && s_distance(state, index, entry->hash_code) < d)) {
            break;
        }
        /* Comparing the full hashes first keeps equals_fn, which may be costly, away from entries
           that merely share a stretch of slots. */
        if (entry->hash_code == hash_code && s_keys_match(state, entry->element.key, key)) {
            return (struct hash_table_entry *)entry;
        }
        index = (index + 1) & state->mask;
    }
    /* Callers that only search pass NULL for both pointers. For an insertion this slot is either
       empty or held by an entry that the new one will displace. */
    if (stop_index) {
        *stop_index = index;
        *stop_distance = (index - (size_t)hash_code) & state->mask;
    }
    return NULL;
}

/* Robin Hood placement from (index, d); answers the slot where `entry` itself landed. */
static size_t s_emplace(struct hash_table_state *state, struct hash_table_entry entry, size_t index, size_t d) {
    /* SIZE_MAX means the caller's entry is still in hand. The loop has no bound of its own and
       relies on the load limit to leave an empty slot. */
    size_t placed = SIZE_MAX;
    for (;;) {
        struct hash_table_entry *slot = &state->slots[index];
        if (!slot->hash_code) {
            *slot = entry;
            return placed == SIZE_MAX ? index : placed;
        }
        size_t slot_distance = s_distance(state, index, slot->hash_code);
        /* The entry farther from home wins the slot. One with d = 2 meeting a resident at distance
           1 takes its place, and the resident moves on, trying the next slot at distance 2. On a
           tie the resident stays. */
        if (slot_distance < d) {
            struct hash_table_entry displaced = *slot;
            *slot = entry;
            entry = displaced;
            /* Only the first swap puts down the caller's entry; later swaps move residents, so
               placed must not change again. */
            if (placed == SIZE_MAX) {
                placed = index;
            }
            d = slot_distance;
        }
        index = (index + 1) & state->mask;
        ++d;
    }
}

/* Doubles the slot count and places the entries again. The map changes only once the new state is
   complete, so an error return leaves the old table intact. */
static int s_grow(struct tav_hash_table *map) {
    struct hash_table_state *old_state = map->p_impl;
    size_t new_size;
    if (__builtin_mul_overflow(old_state->size, (size_t)2, &new_size)) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    struct hash_table_state *new_state = s_alloc_state(old_state, new_size);
    if (!new_state) {
        return TAV_OP_ERR;
    }
    for (size_t i = 0; i < old_state->size; ++i) {
        struct hash_table_entry entry = old_state->slots[i];
        if (entry.hash_code) {
            /* Uses the stored hash, so neither hash_fn nor equals_fn runs. Keys are already
               distinct, which makes a lookup unnecessary. */
            s_emplace(new_state, entry, (size_t)entry.hash_code & new_state->mask, 0);
        }
    }
    /* Frees only the old array. Keys and values now belong to the new state, so the destroy
       callbacks must not run here. */
    tav_mem_release(old_state->alloc, old_state);
    map->p_impl = new_state;
    return TAV_OP_SUCCESS;
}

/* A missing key is no error: the call succeeds and sets *p_elem to NULL. The pointer returned
   leads into the slot array, so a later insertion or removal may move another entry under it, even
   without growth. */
int tav_hash_table_find(const struct tav_hash_table *map, const void *key, struct tav_hash_element **p_elem) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    TAV_PRECONDITION(p_elem != NULL);
    const struct hash_table_state *state = map->p_impl;
    struct hash_table_entry *entry = s_lookup(state, s_hash_for(state, key), key, NULL, NULL);
    *p_elem = entry ? &entry->element : NULL;
    return TAV_OP_SUCCESS;
}

/* Finds the key or adds it with a NULL value. The key pointer itself is stored, so what it points
   to must live as long as the entry. An existing entry keeps its old key pointer. */
int tav_hash_table_create(
    struct tav_hash_table *map, const void *key, struct tav_hash_element **p_elem, int *was_created) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    struct hash_table_state *state = map->p_impl;
    uint64_t hash_code = s_hash_for(state, key);
    size_t index = 0, d = 0;
    struct hash_table_entry *entry = s_lookup(state, hash_code, key, &index, &d);
    if (entry) {
        if (p_elem) {
            *p_elem = &entry->element;
        }
        if (was_created) {
            *was_created = 0;
        }
        return TAV_OP_SUCCESS;
    }

    if (state->entry_count == SIZE_MAX) {
        return tav_raise_error(TAV_ERROR_OVERFLOW_DETECTED);
    }
    /* Tested only after the lookup has failed, so asking for an existing key does not grow a full
       table. With 64 slots, the 60th entry still fits and the 61st doubles the table. */
    if (state->entry_count + 1 > state->max_load) {
        if (s_grow(map)) {
            return TAV_OP_ERR;
        }
        /* Growth freed the old state and widened the mask, so the pointer and the probe position
           from s_lookup no longer apply. Placement starts over from the new home slot. */
        state = map->p_impl;
        index = (size_t)hash_code & state->mask;
        d = 0;
    }
    state->entry_count++;
    struct hash_table_entry new_entry = {.element = {.key = key, .value = NULL}, .hash_code = hash_code};
    size_t placed = s_emplace(state, new_entry, index, d);
    if (p_elem) {
        *p_elem = &state->slots[placed].element;
    }
    if (was_created) {
        *was_created = 1;
    }
    return TAV_OP_SUCCESS;
}

/* Adds or replaces an entry. On an error nothing has been stored, so key and value stay with the
   caller. */
int tav_hash_table_put(struct tav_hash_table *map, const void *key, void *value, int *was_created) {
    struct tav_hash_element *elem = NULL;
    int created = 0;
    if (tav_hash_table_create(map, key, &elem, &created)) {
        return TAV_OP_ERR;
    }
    if (!created) {
        struct hash_table_state *state = map->p_impl;
        /* If the caller passes the very pointer already stored, destroying it would leave the
           entry holding a dead key. A different but equal key replaces the old one, which is
           released. */
        if (state->destroy_key_fn && elem->key != key) {
            state->destroy_key_fn((void *)elem->key);
        }
        if (state->destroy_value_fn) {
            state->destroy_value_fn(elem->value);
        }
    }
    elem->key = key;
    elem->value = value;
    if (was_created) {
        *was_created = created;
    }
    return TAV_OP_SUCCESS;
}

/* Backward-shift deletion at index; answers the slot that ended up empty. */
static size_t s_remove_at(struct hash_table_state *state, size_t index) {
    /* Does not run the destroy callbacks; callers deal with key and value first, because the shift
       below overwrites the slot. */
    state->entry_count--;
    for (;;) {
        size_t next = (index + 1) & state->mask;
        struct hash_table_entry *next_entry = &state->slots[next];
        /* Followers move back one slot until an empty slot or an entry already at home. With homes
           3, 3, 5 in slots 3, 4, 5, removing slot 3 moves the second entry to 3, leaves the third
           alone and empties slot 4. No deletion markers are needed, and s_lookup's early stop
           stays correct. */
        if (!next_entry->hash_code || s_distance(state, next, next_entry->hash_code) == 0) {
            break;
        }
        state->slots[index] = *next_entry;
        index = next;
    }
    memset(&state->slots[index], 0, sizeof(state->slots[index]));
    return index;
}

/* Removing a missing key succeeds, with *was_present set to 0 and *p_value left untouched. */
int tav_hash_table_remove(
    struct tav_hash_table *map, const void *key, struct tav_hash_element *p_value, int *was_present) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    struct hash_table_state *state = map->p_impl;
    struct hash_table_entry *entry = s_lookup(state, s_hash_for(state, key), key, NULL, NULL);
    if (!entry) {
        if (was_present) {
            *was_present = 0;
        }
        return TAV_OP_SUCCESS;
    }
    if (was_present) {
        *was_present = 1;
    }
    /* With p_value the caller receives key and value and becomes responsible for them, so the
       destroy callbacks are skipped. Without it the table releases both. */
    if (p_value) {
        *p_value = entry->element;
    } else {
        if (state->destroy_key_fn) {
            state->destroy_key_fn((void *)entry->element.key);
        }
        if (state->destroy_value_fn) {
            state->destroy_value_fn(entry->element.value);
        }
    }
    /* Must come last: the shift may put another entry into this slot, and entry would then name
       the wrong key and value. */
    s_remove_at(state, (size_t)(entry - state->slots));
    return TAV_OP_SUCCESS;
}

/* p_value must point at the element inside this map's slots, as find and create return it; a copy
   such as the one in an iterator will not do. Key and value are not destroyed, so the caller
   should save them beforehand. */
int tav_hash_table_remove_element(struct tav_hash_table *map, struct tav_hash_element *p_value) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    TAV_PRECONDITION(p_value != NULL);
    struct hash_table_state *state = map->p_impl;
    struct hash_table_entry *entry = TAV_CONTAINER_OF(p_value, struct hash_table_entry, element);
    size_t index = (size_t)(entry - state->slots);
    TAV_PRECONDITION(index < state->size && entry->hash_code != 0);
    s_remove_at(state, index);
    return TAV_OP_SUCCESS;
}

/* ---- iteration ---- */

static void s_iter_seek(struct tav_hash_iter *iter, size_t from) {
    const struct hash_table_state *state = iter->map->p_impl;
    size_t index = from;
    /* Moves to the first occupied slot at or after from, so iteration follows slot order, not
       insertion order. */
    while (index < iter->limit && !state->slots[index].hash_code) {
        ++index;
    }
    iter->slot = index;
    if (index < iter->limit) {
        /* This is a copy, so assigning to iter->element does not change the table. */
        iter->element = state->slots[index].element;
        iter->status = TAV_HASH_ITER_STATUS_READY_FOR_USE;
    } else {
        /* Stepping a finished iterator starts the search at limit + 1; setting the slot back to
           limit keeps it done. */
        iter->slot = iter->limit;
        iter->element.key = NULL;
        iter->element.value = NULL;
        iter->status = TAV_HASH_ITER_STATUS_DONE;
    }
}

struct tav_hash_iter tav_hash_iter_begin(const struct tav_hash_table *map) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    struct tav_hash_iter iter;
    memset(&iter, 0, sizeof(iter));
    iter.map = map;
    /* Starts as the whole table and may shrink as tav_hash_iter_delete moves visited entries to
       the end. */
    iter.limit = map->p_impl->size;
    s_iter_seek(&iter, 0);
    return iter;
}

bool tav_hash_iter_done(const struct tav_hash_iter *iter) {
    return iter->slot == iter->limit;
}

void tav_hash_iter_next(struct tav_hash_iter *iter) {
    s_iter_seek(iter, iter->slot + 1);
}

/* Deletes the current entry and leaves the iterator between entries: tav_hash_iter_next must run
   before the element is read or another delete is made. With destroy_contents false, key and value
   are left to the caller. */
void tav_hash_iter_delete(struct tav_hash_iter *iter, bool destroy_contents) {
    TAV_PRECONDITION(iter->status == TAV_HASH_ITER_STATUS_READY_FOR_USE);
    struct hash_table_state *state = iter->map->p_impl;
    struct hash_table_entry *entry = &state->slots[iter->slot];
    if (destroy_contents) {
        if (state->destroy_key_fn) {
            state->destroy_key_fn((void *)entry->element.key);
        }
        if (state->destroy_value_fn) {
            state->destroy_value_fn(entry->element.value);
        }
    }
    size_t current = iter->slot;
    size_t last = s_remove_at(state, current);
    /* A shift that wrapped moved an already visited entry into the last slot; one that reached
     * the end index moved an entry from beyond it: either way the end comes in by one. */
    if (last < current || last >= iter->limit) {
        /* With 8 slots and three entries of home 6 in slots 6, 7 and 0, deleting slot 6 shifts the
           visited entry from 0 into 7, and last is 0, so limit drops to 7. Deleting slot 6 again
           ends at last = 7, and limit drops to 6. */
        iter->limit--;
    }
    /* For slot 0 this wraps to SIZE_MAX, and the + 1 in tav_hash_iter_next brings it back to 0. */
    iter->slot = current - 1; /* the entry shifted into this slot is visited next */
    iter->status = TAV_HASH_ITER_STATUS_DELETE_CALLED;
}

/* The callback gets the live element and may change its value in place. It must ask for deletion
   through its return flags: changing the table itself would move entries without adjusting the
   iterator. */
int tav_hash_table_foreach(
    struct tav_hash_table *map, int (*callback)(void *context, struct tav_hash_element *p_element), void *context) {
    TAV_PRECONDITION(tav_hash_table_is_valid(map));
    for (struct tav_hash_iter iter = tav_hash_iter_begin(map); !tav_hash_iter_done(&iter); tav_hash_iter_next(&iter)) {
        struct hash_table_state *state = map->p_impl;
        int flags = callback(context, &state->slots[iter.slot].element);
        /* Checked first, so a delete flag returned together with an error is not carried out. */
        if (flags & TAV_HASH_ITER_ERROR) {
            /* Makes sure an error return comes with an error code, even if the callback set none. */
            if (tav_last_error() == 0) {
                tav_raise_error(TAV_ERROR_UNKNOWN);
            }
            return TAV_OP_ERR;
        }
        if (flags & TAV_HASH_ITER_DELETE) {
            /* Passes false, so a callback that asks for deletion has to release the key and value
               itself where needed. */
            tav_hash_iter_delete(&iter, false);
        }
        /* Stopping early still counts as success, and a deletion requested in the same result has
           already been done. */
        if (!(flags & TAV_HASH_ITER_CONTINUE)) {
            break;
        }
    }
    return TAV_OP_SUCCESS;
}

bool tav_hash_table_eq(
    const struct tav_hash_table *a, const struct tav_hash_table *b, tav_hash_callback_eq_fn *value_eq) {
    TAV_PRECONDITION(tav_hash_table_is_valid(a));
    TAV_PRECONDITION(tav_hash_table_is_valid(b));
    /* With equal counts and distinct keys in each table, finding each key of a in b is enough; the
       reverse search is not needed. */
    if (tav_hash_table_get_entry_count(a) != tav_hash_table_get_entry_count(b)) {
        return false;
    }
    for (struct tav_hash_iter iter = tav_hash_iter_begin(a); !tav_hash_iter_done(&iter); tav_hash_iter_next(&iter)) {
        struct tav_hash_element *other = NULL;
        /* The lookup uses b's hash and equality callbacks, so they must suit the keys of a. The
           return value can be ignored, as a missing key shows up as a NULL element. */
        tav_hash_table_find(b, iter.element.key, &other);
        if (!other) {
            return false;
        }
        const void *va = iter.element.value;
        const void *vb = other->value;
        if (va == vb) {
            continue;
        }
        /* Identical pointers, including two NULLs, were accepted above, so value_eq is called only
           with two different non-NULL values. */
        if (va == NULL || vb == NULL || !value_eq(va, vb)) {
            return false;
        }
    }
    return true;
}

/* ---- validity ---- */

bool hash_table_state_is_valid(const struct hash_table_state *map) {
    if (!map) {
        return false;
    }
    /* A power of two shares no bit with the number below it: 64 & 63 is 0, while 96 & 95 is 64. */
    bool power_of_two = map->size >= 2 && (map->size & (map->size - 1)) == 0;
    /* Checks only the header, at constant cost, so public calls can use it as a precondition; the
       slots are not inspected. The exact comparison of doubles works because the field is assigned
       from the same constant. */
    return map->alloc && map->hash_fn && map->equals_fn && power_of_two && map->mask == map->size - 1 &&
           map->max_load < map->size && map->entry_count <= map->max_load && map->max_load_factor == S_MAX_LOAD_FACTOR;
}

bool tav_hash_table_is_valid(const struct tav_hash_table *map) {
    return map && hash_table_state_is_valid(map->p_impl);
}

bool tav_hash_iter_is_valid(const struct tav_hash_iter *iter) {
    if (!iter || !tav_hash_table_is_valid(iter->map)) {
        return false;
    }
    const struct hash_table_state *state = iter->map->p_impl;
    /* Deletions only lower limit, so a value above the slot count cannot belong to the current
       state. */
    if (iter->limit > state->size) {
        return false;
    }
    switch (iter->status) {
        case TAV_HASH_ITER_STATUS_READY_FOR_USE:
            return iter->slot < iter->limit && state->slots[iter->slot].hash_code != 0;
        case TAV_HASH_ITER_STATUS_DELETE_CALLED:
            /* After a delete the slot is one before the next candidate, which is SIZE_MAX when
               slot 0 was deleted. */
            return iter->slot == SIZE_MAX || iter->slot <= iter->limit;
        case TAV_HASH_ITER_STATUS_DONE:
            return iter->slot == iter->limit;
    }
    return false;
}
