/*
 * Wraps cJSON behind an opaque value type: a tav_json_value pointer is a cJSON node pointer under
 * another name, so conversion is a plain cast. Module init routes cJSON's memory through one
 * shared allocator and has to run before the first value is made. Text and keys arrive as
 * length-based cursors and go through short-lived terminated copies, because cJSON takes C
 * strings. Getters and modifiers check the node's type first and raise an invalid-argument error
 * on a mismatch. A container owns the values added to it, so destroying the root frees the whole
 * tree.
 */
#include <tav/common/json.h>

#include <cjson/cJSON.h>
#include <limits.h>

#include <tav/common/error.h>
#include <tav/common/string.h>

static struct tav_allocator *s_tav_json_module_allocator = NULL;
static bool s_tav_json_module_initialized = false;

/* The hooks stay installed after the module's clean-up; nodes made or freed then go through the
 * default allocator instead of a forgotten one. */
static struct tav_allocator *s_json_allocator(void) {
    return s_tav_json_module_allocator != NULL ? s_tav_json_module_allocator : tav_default_allocator();
}

static void *s_tav_cJSON_alloc(size_t sz) {
    return tav_mem_acquire(s_json_allocator(), sz);
}

/* The allocator is looked up when the block is freed, not remembered from its allocation, so both
   have to happen in the same module state for the block to return where it came from. */
static void s_tav_cJSON_free(void *ptr) {
    tav_mem_release(s_json_allocator(), ptr);
}

/* The first call wins: a later one returns early, even with another allocator, until clean-up
   resets the flag. With a NULL allocator the hooks fall back to the default one. The flag is a
   plain bool, so calls must not race. */
void tav_json_module_init(struct tav_allocator *allocator) {
    if (s_tav_json_module_initialized) {
        return;
    }
    s_tav_json_module_allocator = allocator;
    struct cJSON_Hooks hooks = {.malloc_fn = s_tav_cJSON_alloc, .free_fn = s_tav_cJSON_free};
    /* cJSON copies the two pointers, so the local struct may go out of scope. The hooks hold for
       the whole process, including other users of cJSON. With a custom pair cJSON grows its print
       buffer by allocate, copy and free instead of realloc, so two hooks are enough. */
    cJSON_InitHooks(&hooks);
    s_tav_json_module_initialized = true;
}

/* Lets a later init choose another allocator; without a preceding init it does nothing. Values
   made through the module allocator have to be destroyed before this call. */
void tav_json_module_cleanup(void) {
    if (s_tav_json_module_initialized) {
        s_tav_json_module_allocator = NULL;
        s_tav_json_module_initialized = false;
    }
}

/* The NULL test is needed because cJSON_IsInvalid answers false for NULL, which the negation would
   turn into valid. */
static bool s_is_valid(const struct tav_json_value *value) {
    return value != NULL && !cJSON_IsInvalid((const cJSON *)value);
}

/* A zero-terminated temporary copy of a cursor; destroyed with s_destroy_temp. */
static struct tav_string *s_temp_copy(struct tav_allocator *allocator, struct tav_byte_cursor text) {
    return tav_string_new_from_cursor(allocator, &text);
}

static void s_destroy_temp(struct tav_string *text) {
    tav_string_destroy_secure(text);
}

/* Creation. ------------------------------------------------------------------------------------ */

struct tav_json_value *tav_json_value_new_string(struct tav_allocator *allocator, struct tav_byte_cursor string) {
    struct tav_string *tmp = s_temp_copy(allocator, string);
    /* cJSON_CreateString duplicates the text into the node, so the temporary can go at once. The
       text ends at the first zero byte: a cursor over a, 0, b yields the string a. */
    cJSON *node = cJSON_CreateString(tav_string_c_str(tmp));
    s_destroy_temp(tmp);
    return (struct tav_json_value *)node;
}

/* The allocator argument is unused here and in the creators for arrays, booleans, nulls and
   objects: their nodes come from the hooks. A NaN or an infinity can be stored, but cJSON prints
   it as null. */
struct tav_json_value *tav_json_value_new_number(struct tav_allocator *allocator, double number) {
    (void)allocator;
    return (struct tav_json_value *)cJSON_CreateNumber(number);
}

struct tav_json_value *tav_json_value_new_array(struct tav_allocator *allocator) {
    (void)allocator;
    return (struct tav_json_value *)cJSON_CreateArray();
}

struct tav_json_value *tav_json_value_new_boolean(struct tav_allocator *allocator, bool boolean) {
    (void)allocator;
    return (struct tav_json_value *)cJSON_CreateBool(boolean);
}

struct tav_json_value *tav_json_value_new_null(struct tav_allocator *allocator) {
    (void)allocator;
    return (struct tav_json_value *)cJSON_CreateNull();
}

struct tav_json_value *tav_json_value_new_object(struct tav_allocator *allocator) {
    (void)allocator;
    return (struct tav_json_value *)cJSON_CreateObject();
}

struct tav_json_value *tav_json_value_new_from_string(struct tav_allocator *allocator, struct tav_byte_cursor string) {
    struct tav_string *tmp = s_temp_copy(allocator, string);
    /* Malformed text gives NULL without an error being raised here. cJSON_Parse stops after the
       first complete value, so text that follows it is not rejected. */
    cJSON *root = cJSON_Parse(tav_string_c_str(tmp));
    s_destroy_temp(tmp);
    return (struct tav_json_value *)root;
}

struct tav_json_value *tav_json_value_duplicate(const struct tav_json_value *value) {
    if (!s_is_valid(value)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    /* The flag makes the copy recursive, so it shares no child nodes with the source. It is not
       linked into the source's container and has to be destroyed separately. */
    cJSON *copy = cJSON_Duplicate((const cJSON *)value, true);
    if (copy == NULL) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    return (struct tav_json_value *)copy;
}

/* Reading. ------------------------------------------------------------------------------------- */

int tav_json_value_get_string(const struct tav_json_value *value, struct tav_byte_cursor *output) {
    const cJSON *node = (const cJSON *)value;
    /* On failure output keeps its old content. On success the cursor is built from the node's own
       buffer, which cJSON_GetStringValue returns without copying. */
    if (!s_is_valid(value) || !cJSON_IsString(node)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *output = tav_byte_cursor_from_c_str(cJSON_GetStringValue(node));
    return 0;
}

int tav_json_value_get_number(const struct tav_json_value *value, double *output) {
    const cJSON *node = (const cJSON *)value;
    /* Nothing is converted: a string node holding 12 is refused. */
    if (!s_is_valid(value) || !cJSON_IsNumber(node)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *output = node->valuedouble;
    return 0;
}

int tav_json_value_get_boolean(const struct tav_json_value *value, bool *output) {
    const cJSON *node = (const cJSON *)value;
    /* cJSON has separate true and false types; cJSON_IsBool accepts either, and cJSON_IsTrue then
       tells which one it is. */
    if (!s_is_valid(value) || !cJSON_IsBool(node)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    *output = cJSON_IsTrue(node) != 0;
    return 0;
}

bool tav_json_value_is_string(const struct tav_json_value *value) {
    return s_is_valid(value) && cJSON_IsString((const cJSON *)value);
}

bool tav_json_value_is_number(const struct tav_json_value *value) {
    return s_is_valid(value) && cJSON_IsNumber((const cJSON *)value);
}

bool tav_json_value_is_array(const struct tav_json_value *value) {
    return s_is_valid(value) && cJSON_IsArray((const cJSON *)value);
}

bool tav_json_value_is_boolean(const struct tav_json_value *value) {
    return s_is_valid(value) && cJSON_IsBool((const cJSON *)value);
}

/* Tests for a JSON null node. A NULL pointer gives false, because s_is_valid refuses it. */
bool tav_json_value_is_null(const struct tav_json_value *value) {
    return s_is_valid(value) && cJSON_IsNull((const cJSON *)value);
}

bool tav_json_value_is_object(const struct tav_json_value *value) {
    return s_is_valid(value) && cJSON_IsObject((const cJSON *)value);
}

/* Compares whole trees. cJSON_Compare gives false if either side is NULL, so two NULL pointers are
   not equal. The case flag affects object keys, not string values. */
bool tav_json_value_compare(const struct tav_json_value *a, const struct tav_json_value *b, bool is_case_sensitive) {
    return cJSON_Compare((const cJSON *)a, (const cJSON *)b, is_case_sensitive) != 0;
}

/* Objects. ------------------------------------------------------------------------------------- */

int tav_json_value_add_to_object(
    struct tav_json_value *object, struct tav_byte_cursor key, struct tav_json_value *value) {
    /* The value must not sit in a container already: cJSON links siblings through pointers inside
       the node, so one node cannot be in two lists. */
    if (!tav_json_value_is_object(object) || !s_is_valid(value)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_string *tmp = s_temp_copy(s_json_allocator(), key);
    int result = -1;
    /* cJSON would append a second member with the same key, so this check keeps keys unique. Its
       lookup ignores case: with name present, adding Name returns -1, raises no error and leaves
       the value with the caller. */
    if (!cJSON_HasObjectItem((const cJSON *)object, tav_string_c_str(tmp))) {
        cJSON_AddItemToObject((cJSON *)object, tav_string_c_str(tmp), (cJSON *)value);
        result = 0;
    }
    s_destroy_temp(tmp);
    return result;
}

/* The result still belongs to the object and must not be destroyed by the caller. A missing key
   gives NULL with no error raised, a non-object gives NULL with one. Key lookup ignores case. */
struct tav_json_value *tav_json_value_get_from_object(const struct tav_json_value *object, struct tav_byte_cursor key) {
    if (!tav_json_value_is_object(object)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    struct tav_string *tmp = s_temp_copy(s_json_allocator(), key);
    cJSON *member = cJSON_GetObjectItem((const cJSON *)object, tav_string_c_str(tmp));
    s_destroy_temp(tmp);
    return (struct tav_json_value *)member;
}

/* Raises no error for a non-object, unlike the getter. A member whose value is JSON null counts as
   present. */
bool tav_json_value_has_key(const struct tav_json_value *object, struct tav_byte_cursor key) {
    if (!tav_json_value_is_object(object)) {
        return false;
    }
    struct tav_string *tmp = s_temp_copy(s_json_allocator(), key);
    bool found = cJSON_HasObjectItem((const cJSON *)object, tav_string_c_str(tmp)) != 0;
    s_destroy_temp(tmp);
    return found;
}

int tav_json_value_remove_from_object(struct tav_json_value *object, struct tav_byte_cursor key) {
    if (!tav_json_value_is_object(object)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_string *tmp = s_temp_copy(s_json_allocator(), key);
    int result = -1;
    if (cJSON_HasObjectItem((const cJSON *)object, tav_string_c_str(tmp))) {
        /* Unlinks the member and frees its whole subtree, so pointers fetched earlier for this key
           dangle afterwards. An absent key skips this and returns -1 without raising an error. */
        cJSON_DeleteItemFromObject((cJSON *)object, tav_string_c_str(tmp));
        result = 0;
    }
    s_destroy_temp(tmp);
    return result;
}

int tav_json_const_iterate_object(
    const struct tav_json_value *object, tav_json_on_member_encountered_const_fn *on_member, void *user_data) {

    if (!tav_json_value_is_object(object)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    const cJSON *member = NULL;
    /* Members are a linked list of child nodes, so the array macro walks objects too. It reads the
       next pointer after the callback returns, so the callback must not remove the current member. */
    cJSON_ArrayForEach(member, (const cJSON *)object) {
        bool should_continue = true;
        struct tav_byte_cursor key = tav_byte_cursor_from_c_str(member->string);
        /* A non-zero result aborts the walk with -1; clearing should_continue also stops it, but
           counts as success. */
        if (on_member(&key, (const struct tav_json_value *)member, &should_continue, user_data)) {
            return -1;
        }
        if (!should_continue) {
            break;
        }
    }
    return 0;
}

/* Arrays. -------------------------------------------------------------------------------------- */

int tav_json_value_add_array_element(struct tav_json_value *array, struct tav_json_value *value) {
    if (!tav_json_value_is_array(array) || !s_is_valid(value)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    /* The array owns the value from here on, so the caller must not destroy it separately. */
    cJSON_AddItemToArray((cJSON *)array, (cJSON *)value);
    return 0;
}

/* Checks the index before it is narrowed to the int that cJSON takes. With a 64-bit size_t,
   4294967296 would otherwise typically become 0 and select the first element. */
static bool s_index_in_range(const struct tav_json_value *array, size_t index) {
    return index < (size_t)cJSON_GetArraySize((const cJSON *)array) && index <= (size_t)INT_MAX;
}

struct tav_json_value *tav_json_get_array_element(const struct tav_json_value *array, size_t index) {
    if (!tav_json_value_is_array(array)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return NULL;
    }
    if (!s_index_in_range(array, index)) {
        tav_raise_error(TAV_ERROR_INVALID_INDEX);
        return NULL;
    }
    /* cJSON walks the list from its head to reach the index, so tav_json_const_iterate_array is
       cheaper for visiting a whole array. */
    return (struct tav_json_value *)cJSON_GetArrayItem((const cJSON *)array, (int)index);
}

/* Zero means an empty array or a value that is no array; the raised error tells them apart. */
size_t tav_json_get_array_size(const struct tav_json_value *array) {
    if (!tav_json_value_is_array(array)) {
        tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
        return 0;
    }
    return (size_t)cJSON_GetArraySize((const cJSON *)array);
}

int tav_json_value_remove_array_element(struct tav_json_value *array, size_t index) {
    if (!tav_json_value_is_array(array)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    if (!s_index_in_range(array, index)) {
        return tav_raise_error(TAV_ERROR_INVALID_INDEX);
    }
    /* Frees the element and moves later ones down: after removing index 1 of three, the former
       index 2 is index 1. */
    cJSON_DeleteItemFromArray((cJSON *)array, (int)index);
    return 0;
}

int tav_json_const_iterate_array(
    const struct tav_json_value *array, tav_json_on_value_encountered_const_fn *on_value, void *user_data) {

    if (!tav_json_value_is_array(array)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    size_t index = 0;
    const cJSON *element = NULL;
    cJSON_ArrayForEach(element, (const cJSON *)array) {
        bool should_continue = true;
        if (on_value(index, (const struct tav_json_value *)element, &should_continue, user_data)) {
            return -1;
        }
        if (!should_continue) {
            break;
        }
        ++index;
    }
    return 0;
}

/* Destroying and printing. --------------------------------------------------------------------- */

void tav_json_value_destroy(struct tav_json_value *value) {
    /* NULL is ignored. The value has to be a root: cJSON_Delete also follows the sibling pointer,
       and a container would keep pointing at the freed node. */
    if (s_is_valid(value)) {
        cJSON_Delete((cJSON *)value);
    }
}

/* Takes over the printed text and frees it whether or not the append succeeds. A failed cJSON
   print arrives here as NULL and becomes an error. */
static int s_append_printed(char *printed, struct tav_byte_buf *output) {
    if (printed == NULL) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    struct tav_byte_cursor text = tav_byte_cursor_from_c_str(printed);
    int result = tav_byte_buf_append_dynamic_secure(output, &text);
    /* The text was allocated through cJSON's hooks, so it has to go back through them. */
    cJSON_free(printed);
    return result;
}

int tav_byte_buf_append_json_string(const struct tav_json_value *value, struct tav_byte_buf *output) {
    if (!s_is_valid(value)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    return s_append_printed(cJSON_PrintUnformatted((const cJSON *)value), output);
}

/* Differs from the unformatted variant in using cJSON_Print, which adds line breaks and
   indentation. */
int tav_byte_buf_append_json_string_formatted(const struct tav_json_value *value, struct tav_byte_buf *output) {
    if (!s_is_valid(value)) {
        return tav_raise_error(TAV_ERROR_INVALID_ARGUMENT);
    }
    return s_append_printed(cJSON_Print((const cJSON *)value), output);
}
