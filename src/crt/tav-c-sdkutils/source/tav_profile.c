/* The shared configuration and credentials files: paths, grammar, records and merge. */
#include <tav/sdkutils/tav_profile.h>

#include <tav/common/environment.h>
#include <tav/common/file.h>
#include <tav/common/hash_table.h>
#include <tav/common/ref_count.h>

#include <string.h>

#define PROFILE_SUBJECT TAV_LS_SDKUTILS_PROFILE

/* One "name = value" definition of a profile. It owns both strings and the table, which parsing
   fills from the indented lines below a definition that has no value of its own. */
struct tav_profile_property {
    struct tav_allocator *allocator;
    struct tav_string *name;
    struct tav_string *value;
    struct tav_hash_table sub_properties; /* owned name string -> owned value string */
    /* Tells whether the definition line itself had no value. Continuation text appended later does
       not clear it, so a test of the value's length cannot stand in for it. */
    bool is_empty_valued;
};

/* One section of either type. It owns its properties and, through them, the keys of its table. */
struct tav_profile {
    struct tav_allocator *allocator;
    struct tav_string *name;
    struct tav_hash_table properties; /* name string (the property's own) -> property */
    /* Whether the header used the "profile" keyword. The parser needs it to choose between two
       "default" sections in a config file. */
    bool has_profile_prefix;
};

/* The reference-counted result of one parse or one merge. Each section type has its own table, so
   a session and a profile can share a name without clashing. */
struct tav_profile_collection {
    struct tav_allocator *allocator;
    enum tav_profile_source_type profile_source;
    struct tav_hash_table sections[TAV_PROFILE_SECTION_TYPE_COUNT]; /* name string -> profile */
    struct tav_ref_count ref_count;
};

/* Records. -------------------------------------------------------------------------------------- */

/* Property values may be secrets (keys, tokens): they are zeroed before they are freed. */
static void s_secure_string_destroy_cb(void *string) {
    tav_string_destroy_secure(string);
}

static void s_property_destroy_cb(void *property) {
    tav_profile_property_destroy(property);
}

static void s_profile_destroy_cb(void *profile) {
    tav_profile_destroy(profile);
}

struct tav_profile_property *
tav_profile_property_new(struct tav_allocator *allocator, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_profile_property *property = tav_mem_calloc(allocator, 1, sizeof(*property));
    property->allocator = allocator;
    /* The table is set up before the strings are made, so a failure here has just the record
       itself to free. */
    if (tav_hash_table_init(
            &property->sub_properties,
            allocator,
            0,
            tav_hash_string,
            tav_hash_callback_string_eq,
            tav_hash_callback_string_destroy,
            s_secure_string_destroy_cb)) {
        tav_mem_release(allocator, property);
        return NULL;
    }
    property->name = tav_string_new_from_cursor(allocator, &name);
    property->value = tav_string_new_from_cursor(allocator, &value);
    property->is_empty_valued = value.len == 0;
    return property;
}

void tav_profile_property_destroy(struct tav_profile_property *property) {
    if (property == NULL) {
        return;
    }
    tav_string_destroy(property->name);
    tav_string_destroy_secure(property->value);
    tav_hash_table_clean_up(&property->sub_properties);
    tav_mem_release(property->allocator, property);
}

/* The string stays owned by the property and is freed when a continuation or a merge sets a new
   value, so callers must neither free it nor keep it across such a change. */
const struct tav_string *tav_profile_property_get_value(const struct tav_profile_property *property) {
    return property->value;
}

bool tav_profile_property_is_empty_valued(const struct tav_profile_property *property) {
    return property->is_empty_valued;
}

/* Returns a borrowed string, or NULL when the name is absent. A definition with a value on its own
   line gets no sub-properties from parsing, even if its continuation lines contain '='. */
const struct tav_string *tav_profile_property_get_sub_property(
    const struct tav_profile_property *property, const struct tav_string *sub_property_name) {
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&property->sub_properties, sub_property_name, &element) || element == NULL) {
        return NULL;
    }
    return element->value;
}

size_t tav_profile_property_get_sub_property_count(const struct tav_profile_property *property) {
    return tav_hash_table_get_entry_count(&property->sub_properties);
}

/* Replaces the value with a copy of the text. */
static int s_property_set_value(struct tav_profile_property *property, struct tav_byte_cursor value) {
    /* The copy is made before the old value is freed: on failure the property keeps what it had,
       and the text may even be a view of the value being replaced. */
    struct tav_string *copy = tav_string_new_from_cursor(property->allocator, &value);
    if (copy == NULL) {
        return TAV_OP_ERR;
    }
    tav_string_destroy_secure(property->value);
    property->value = copy;
    return TAV_OP_SUCCESS;
}

static int s_property_set_sub_property(
    struct tav_profile_property *property, struct tav_byte_cursor name, struct tav_byte_cursor value) {
    struct tav_string *key = tav_string_new_from_cursor(property->allocator, &name);
    struct tav_string *text = tav_string_new_from_cursor(property->allocator, &value);
    /* Until the put succeeds both strings belong to this function, so a failure frees them here.
       Afterwards the table's destroy callbacks are responsible for them. */
    if (key == NULL || text == NULL || tav_hash_table_put(&property->sub_properties, key, text, NULL)) {
        tav_string_destroy(key);
        tav_string_destroy_secure(text);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

struct tav_profile *
tav_profile_new(struct tav_allocator *allocator, struct tav_byte_cursor name, bool has_profile_prefix) {
    struct tav_profile *profile = tav_mem_calloc(allocator, 1, sizeof(*profile));
    profile->allocator = allocator;
    profile->has_profile_prefix = has_profile_prefix;
    /* No key destructor is given, because each key is the name string inside the property it maps
       to and goes away with that property. A destructor for keys would free the name twice. The
       section tables of a collection follow the same scheme with profile names. */
    if (tav_hash_table_init(
            &profile->properties,
            allocator,
            4,
            tav_hash_string,
            tav_hash_callback_string_eq,
            NULL,
            s_property_destroy_cb)) {
        tav_mem_release(allocator, profile);
        return NULL;
    }
    profile->name = tav_string_new_from_cursor(allocator, &name);
    return profile;
}

void tav_profile_destroy(struct tav_profile *profile) {
    if (profile == NULL) {
        return;
    }
    tav_string_destroy(profile->name);
    tav_hash_table_clean_up(&profile->properties);
    tav_mem_release(profile->allocator, profile);
}

const struct tav_string *tav_profile_get_name(const struct tav_profile *profile) {
    return profile->name;
}

bool tav_profile_has_profile_prefix(const struct tav_profile *profile) {
    return profile->has_profile_prefix;
}

const struct tav_profile_property *
tav_profile_get_property(const struct tav_profile *profile, const struct tav_string *property_name) {
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&profile->properties, property_name, &element) || element == NULL) {
        return NULL;
    }
    return element->value;
}

size_t tav_profile_get_property_count(const struct tav_profile *profile) {
    return tav_hash_table_get_entry_count(&profile->properties);
}

/* Stores the property, replacing one of the same name. */
static int s_profile_put_property(struct tav_profile *profile, struct tav_profile_property *property) {
    /* The property is taken over in either case: on failure it is destroyed here, so callers must
       not touch or free it again. */
    if (tav_hash_table_put(&profile->properties, property->name, property, NULL)) {
        tav_profile_property_destroy(property);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

static struct tav_profile_property *
s_profile_find_property(struct tav_profile *profile, const struct tav_string *name) {
    /* The cast drops const for the merge code, which holds the profile itself as non-const and
       changes the property in place. */
    return (struct tav_profile_property *)tav_profile_get_property(profile, name);
}

/* Collections. ---------------------------------------------------------------------------------- */

static void s_collection_destroy(void *data) {
    struct tav_profile_collection *collection = data;
    for (size_t i = 0; i < TAV_PROFILE_SECTION_TYPE_COUNT; ++i) {
        /* When s_collection_new fails halfway, the tables after the failing one are still zeroed
           from the allocation; this test skips them. */
        if (collection->sections[i].p_impl != NULL) {
            tav_hash_table_clean_up(&collection->sections[i]);
        }
    }
    tav_mem_release(collection->allocator, collection);
}

static struct tav_profile_collection *s_collection_new(
    struct tav_allocator *allocator,
    enum tav_profile_source_type source,
    size_t sizes[TAV_PROFILE_SECTION_TYPE_COUNT]) {
    struct tav_profile_collection *collection = tav_mem_calloc(allocator, 1, sizeof(*collection));
    collection->allocator = allocator;
    collection->profile_source = source;
    for (size_t i = 0; i < TAV_PROFILE_SECTION_TYPE_COUNT; ++i) {
        if (tav_hash_table_init(
                &collection->sections[i],
                allocator,
                sizes[i],
                tav_hash_string,
                tav_hash_callback_string_eq,
                NULL,
                s_profile_destroy_cb)) {
            /* The reference count is not set up at this point, so the collection is destroyed
               directly instead of being released. */
            s_collection_destroy(collection);
            return NULL;
        }
    }
    /* The creator holds the first reference; dropping the last one runs s_collection_destroy. */
    tav_ref_count_init(&collection->ref_count, collection, s_collection_destroy);
    return collection;
}

/* Returns its argument, so a new reference can be taken and stored in one expression. NULL passes
   through unchanged. */
struct tav_profile_collection *tav_profile_collection_acquire(struct tav_profile_collection *collection) {
    if (collection != NULL) {
        tav_ref_count_acquire(&collection->ref_count);
    }
    return collection;
}

/* The result is NULL whatever the argument, so a caller can drop its reference and clear its
   pointer in one assignment. */
struct tav_profile_collection *tav_profile_collection_release(struct tav_profile_collection *collection) {
    if (collection != NULL) {
        tav_ref_count_release(&collection->ref_count);
    }
    return NULL;
}

/* Drops a single reference, just as release does; the collection lives on while others still hold
   it. */
void tav_profile_collection_destroy(struct tav_profile_collection *collection) {
    tav_profile_collection_release(collection);
}

enum tav_profile_source_type tav_profile_collection_get_source_type(const struct tav_profile_collection *collection) {
    return collection->profile_source;
}

/* The returned profile is borrowed from the collection, so the caller needs a reference to the
   collection for as long as it uses the profile. An unknown type and a missing name both give
   NULL. */
const struct tav_profile *tav_profile_collection_get_section(
    const struct tav_profile_collection *collection,
    enum tav_profile_section_type section_type,
    const struct tav_string *section_name) {
    /* The cast turns a negative value into a very large one, so one comparison guards the array
       index at both ends. */
    if ((unsigned)section_type >= TAV_PROFILE_SECTION_TYPE_COUNT) {
        return NULL;
    }
    struct tav_hash_element *element = NULL;
    if (tav_hash_table_find(&collection->sections[section_type], section_name, &element) || element == NULL) {
        return NULL;
    }
    return element->value;
}

/* Looks in the profile table alone: a portico-session section of the same name is not found here. */
const struct tav_profile *tav_profile_collection_get_profile(
    const struct tav_profile_collection *collection, const struct tav_string *profile_name) {
    return tav_profile_collection_get_section(collection, TAV_PROFILE_SECTION_TYPE_PROFILE, profile_name);
}

size_t tav_profile_collection_get_section_count(
    const struct tav_profile_collection *collection, enum tav_profile_section_type section_type) {
    if ((unsigned)section_type >= TAV_PROFILE_SECTION_TYPE_COUNT) {
        return 0;
    }
    return tav_hash_table_get_entry_count(&collection->sections[section_type]);
}

size_t tav_profile_collection_get_profile_count(const struct tav_profile_collection *collection) {
    return tav_profile_collection_get_section_count(collection, TAV_PROFILE_SECTION_TYPE_PROFILE);
}

/* Parsing. -------------------------------------------------------------------------------------- */

struct s_parse_context {
    /* NULL when the text comes from a buffer. It serves the log output and has no effect on
       parsing. */
    const struct tav_string *source_file_path;
    struct tav_profile_collection *profile_collection;
    /* Borrowed from the collection. It is NULL before the first header and after a rejected one,
       and then property lines have nowhere to go. */
    struct tav_profile *current_profile;
    /* Borrowed from the current profile: the property that the next indented line extends. A
       header or a rejected definition sets it to NULL. */
    struct tav_profile_property *current_property;
    struct tav_byte_cursor current_line;
    /* Outcome of the current line: zero, a recoverable code when something was skipped, or the
       fatal code that ends the whole parse. */
    int parse_error;
    int current_line_number;
    /* Set by any header, valid or not. It separates a property below a rejected header, which is
       skipped, from one before the first header, which is fatal. */
    bool has_seen_profile;
};

static const char *s_or_none(const struct tav_string *text) {
    return text != NULL ? tav_string_c_str(text) : "<None>";
}

/* Writes names and the line number but leaves out the line's text, which may contain a secret
   value. */
static void s_log_parse_context(enum tav_log_level level, const struct s_parse_context *context) {
    TAV_LOGF(
        level,
        PROFILE_SUBJECT,
        "Profile Parse context:\n Source File:%s\n Line: %d\n Current Profile: %s\n Current Property: %s",
        s_or_none(context->source_file_path),
        context->current_line_number,
        context->current_profile != NULL ? s_or_none(context->current_profile->name) : "<None>",
        context->current_property != NULL ? s_or_none(context->current_property->name) : "<None>");
}

/* Logs a recoverable error with its context and marks the line skipped. */
static void s_recoverable(struct s_parse_context *context, const char *message) {
    TAV_LOGF_WARN(PROFILE_SUBJECT, "%s", message);
    s_log_parse_context(TAV_LL_WARN, context);
    context->parse_error = TAV_ERROR_SDKUTILS_PARSE_RECOVERABLE;
}

/* The level is a parameter because malformed text is mostly logged as a warning, while internal
   failures and stray continuations are logged as errors. The effect on the parse is the same. */
static void s_fatal(struct s_parse_context *context, enum tav_log_level level, const char *message) {
    TAV_LOGF(level, PROFILE_SUBJECT, "%s", message);
    s_log_parse_context(level, context);
    context->parse_error = TAV_ERROR_SDKUTILS_PARSE_FATAL;
}

static bool s_is_whitespace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* A dot is not in the set, so "[profile a.b]" yields the name "a" and is then rejected for the
   ".b" left before the bracket. */
static bool s_is_identifier(uint8_t c) {
    return tav_isalnum(c) || c == '-' || c == '_' || c == '\\';
}

static bool s_is_comment_start(uint8_t c) {
    return c == '#' || c == ';';
}

static void s_skip_whitespace(struct tav_byte_cursor *cursor) {
    *cursor = tav_byte_cursor_left_trim_pred(cursor, s_is_whitespace);
}

/* Consumes `keyword` when it is followed by at least one whitespace character. */
static bool s_consume_keyword(struct tav_byte_cursor *cursor, const char *keyword) {
    size_t len = strlen(keyword);
    /* The length test also covers ptr[len], the character read after the keyword. In "[profile]"
       that character is ']', so the word is not taken as a keyword but as the section's name. */
    if (cursor->len <= len || memcmp(cursor->ptr, keyword, len) != 0 || !s_is_whitespace(cursor->ptr[len])) {
        return false;
    }
    tav_byte_cursor_advance(cursor, len);
    s_skip_whitespace(cursor);
    return true;
}

/* Takes the longest run of identifier characters, which may be empty; the caller has to test for
   that. */
static struct tav_byte_cursor s_read_identifier(struct tav_byte_cursor *cursor) {
    size_t len = 0;
    while (len < cursor->len && s_is_identifier(cursor->ptr[len])) {
        ++len;
    }
    return tav_byte_cursor_advance(cursor, len);
}

/* Turns a header line into the current profile: it finds section type and name, checks them
   against the kind of file, then reopens or creates the profile. A rejected header leaves
   current_profile NULL, so the properties below it are skipped instead of landing in the section
   above. */
static void s_parse_section_declaration(struct s_parse_context *context, struct tav_byte_cursor line) {
    /* Cut at the first comment character, then right-trim. */
    for (size_t i = 0; i < line.len; ++i) {
        /* Unlike in property lines, no whitespace is needed before the comment character.
           "[default]#x" becomes "[default]", while "[default#x]" becomes "[default", which lacks
           its bracket and ends the parse. */
        if (s_is_comment_start(line.ptr[i])) {
            line.len = i;
            break;
        }
    }
    line = tav_byte_cursor_right_trim_pred(&line, s_is_whitespace);

    /* Both are cleared before any check can return. This also matters further down, where the old
       default profile may be removed from the table: no pointer to it or its properties may remain
       here. */
    context->current_profile = NULL;
    context->current_property = NULL;
    context->has_seen_profile = true;

    struct tav_profile_collection *collection = context->profile_collection;
    bool is_credentials = collection->profile_source == TAV_PST_CREDENTIALS;
    struct tav_byte_cursor rest = line;
    /* Steps over the '[' that s_parse_line has already seen. The comment cut cannot have removed
       it, since it is the first character. */
    tav_byte_cursor_advance(&rest, 1);
    s_skip_whitespace(&rest);

    bool has_prefix = false;
    enum tav_profile_section_type section = TAV_PROFILE_SECTION_TYPE_PROFILE;
    if (s_consume_keyword(&rest, "profile")) {
        if (is_credentials) {
            s_recoverable(
                context,
                "Profile declarations in credentials files are not allowed to begin with the \"profile\" keyword");
            return;
        }
        has_prefix = true;
    } else if (s_consume_keyword(&rest, "portico-session")) {
        if (is_credentials) {
            s_recoverable(context, "portico-session declarations in credentials files are not allowed");
            return;
        }
        section = TAV_PROFILE_SECTION_TYPE_PORTICO_SESSION;
    }

    struct tav_byte_cursor name = s_read_identifier(&rest);
    /* "[]" and "[profile ]" end up here, the second because the keyword and the blank are consumed
       and just the bracket is left. */
    if (name.len == 0) {
        s_recoverable(context, "Profile declarations must contain a valid identifier for a name");
        return;
    }
    bool is_default = tav_byte_cursor_eq_c_str(&name, "default");
    /* In a config file "[profile dev]" and "[default]" pass and "[dev]" is skipped. In a
       credentials file "[dev]" is the accepted form, and the keyword was already refused above. */
    if (collection->profile_source == TAV_PST_CONFIG && section == TAV_PROFILE_SECTION_TYPE_PROFILE && !has_prefix &&
        !is_default) {
        s_recoverable(context, "Non-default profile declarations in config files must use the \"profile\" keyword");
        return;
    }

    s_skip_whitespace(&rest);
    /* A missing bracket is fatal, whereas extra characters before it, as in "[profile a b]", cost
       just this section. Text after the bracket is ignored. */
    const uint8_t *bracket = rest.len > 0 ? memchr(rest.ptr, ']', rest.len) : NULL;
    if (bracket == NULL) {
        s_fatal(context, TAV_LL_WARN, "Profile declaration missing required ending bracket");
        return;
    }
    if (bracket != rest.ptr) {
        TAV_LOGF_WARN(
            PROFILE_SUBJECT,
            "Profile declaration contains invalid characters: \"%.*s\"",
            (int)(bracket - rest.ptr),
            (const char *)rest.ptr);
        s_log_parse_context(TAV_LL_WARN, context);
        context->parse_error = TAV_ERROR_SDKUTILS_PARSE_RECOVERABLE;
        return;
    }

    struct tav_hash_table *table = &collection->sections[section];
    /* The tables are keyed by strings, so the lookup needs a temporary one. It never becomes a key
       itself, and the paths below must free it. */
    struct tav_string *key = tav_string_new_from_cursor(collection->allocator, &name);
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(table, key, &element);
    struct tav_profile *existing = element != NULL ? element->value : NULL;

    /* In a config file "[profile default]" beats "[default]" in whichever order they come, and the
       two are not merged. If the prefixed one came first, the plain one is dropped together with
       its properties, because current_profile stays NULL. */
    if (existing != NULL && collection->profile_source == TAV_PST_CONFIG &&
        section == TAV_PROFILE_SECTION_TYPE_PROFILE && is_default && existing->has_profile_prefix != has_prefix) {
        if (!has_prefix) {
            TAV_LOGF_DEBUG(
                PROFILE_SUBJECT, "Existing prefixed default config profile supercedes unprefixed default profile");
            tav_string_destroy(key);
            return;
        }
        TAV_LOGF_DEBUG(PROFILE_SUBJECT, "Prefixed default config profile replacing unprefixed default profile");
        /* Removed rather than reopened, so that properties gathered under "[default]" do not carry
           over into "[profile default]". */
        tav_hash_table_remove(table, key, NULL, NULL);
        existing = NULL;
    }
    tav_string_destroy(key);

    /* A repeated header reopens its section: later properties are added to it and replace those of
       the same name. */
    if (existing != NULL) {
        context->current_profile = existing;
        return;
    }
    struct tav_profile *profile = tav_profile_new(collection->allocator, name, has_prefix);
    /* The profile's own name serves as the key, so it must not change while the profile is in the
       table. After a failed put the profile still belongs to this function. */
    if (profile == NULL || tav_hash_table_put(table, profile->name, profile, NULL)) {
        tav_profile_destroy(profile);
        s_fatal(context, TAV_LL_ERROR, "Failed to add profile to profile collection");
        return;
    }
    context->current_profile = profile;
}

/* Appends the trimmed line to the current value after a newline and, if the definition had no
   value, also reads it as a "name = value" sub-property. Comment characters are not cut here, so
   they stay part of the text. */
static void s_parse_continuation(struct s_parse_context *context, struct tav_byte_cursor line) {
    struct tav_byte_cursor text = tav_byte_cursor_trim_pred(&line, s_is_whitespace);
    struct tav_profile_property *property = context->current_property;
    /* An indented line right after a header, or after a definition that was skipped, has nothing
       to extend and ends the parse, although the skipped line itself was a recoverable error. */
    if (context->current_profile == NULL || property == NULL) {
        s_fatal(context, TAV_LL_ERROR, "Property continuation seen outside of a current property");
        return;
    }

    struct tav_byte_buf joined;
    struct tav_byte_cursor newline = tav_byte_cursor_from_c_str("\n");
    struct tav_byte_cursor old_value = tav_byte_cursor_from_string(property->value);
    /* Room for the old value, one newline and the new text: "ab" continued by "cd" needs 2 + 1 + 2
       = 5 bytes. */
    if (tav_byte_buf_init(&joined, property->allocator, old_value.len + 1 + text.len) ||
        tav_byte_buf_append(&joined, &old_value) || tav_byte_buf_append(&joined, &newline) ||
        tav_byte_buf_append(&joined, &text) || s_property_set_value(property, tav_byte_cursor_from_buf(&joined))) {
        tav_byte_buf_clean_up_secure(&joined);
        TAV_LOGF_DEBUG(PROFILE_SUBJECT, "Property continuation could not be applied to the current property");
        TAV_LOGF_ERROR(PROFILE_SUBJECT, "Property continuation internal parsing error");
        s_log_parse_context(TAV_LL_ERROR, context);
        context->parse_error = TAV_ERROR_SDKUTILS_PARSE_RECOVERABLE;
        return;
    }
    /* The property now holds its own copy. The joined text may contain a secret, so it is wiped as
       well as freed, here and on the failure path. */
    tav_byte_buf_clean_up_secure(&joined);

    /* With "limits =" followed by " a = 1", the value is now a newline plus "a = 1", and the code
       below also stores sub-property "a" with value "1". The flag stays true, so further lines are
       treated the same way. */
    if (!property->is_empty_valued) {
        return;
    }
    const uint8_t *equals = text.len > 0 ? memchr(text.ptr, '=', text.len) : NULL;
    /* The text is already part of the value at this point. A bad name therefore leaves the line in
       the value without a sub-property, while a missing or leading '=' gives up the whole
       collection. */
    if (equals == NULL || equals == text.ptr) {
        s_fatal(context, TAV_LL_WARN, "Empty-valued property continuation must contain the assignment operator");
        return;
    }
    /* The first '=' divides the text. In "size = 10" it is at offset 5: the name is "size " and
       trims to "size", and the value has 9 - 5 - 1 = 3 bytes, " 10", which trim to "10". */
    struct tav_byte_cursor name = tav_byte_cursor_from_array(text.ptr, (size_t)(equals - text.ptr));
    name = tav_byte_cursor_right_trim_pred(&name, s_is_whitespace);
    if (name.len == 0 || !tav_byte_cursor_satisfies_pred(&name, s_is_identifier)) {
        s_recoverable(
            context, "Empty-valued property continuation must have a valid identifier to the left of the assignment");
        return;
    }
    struct tav_byte_cursor value = tav_byte_cursor_from_array(equals + 1, text.len - (size_t)(equals - text.ptr) - 1);
    s_skip_whitespace(&value);

    struct tav_string *key = tav_string_new_from_cursor(property->allocator, &name);
    /* Looked up for the log message alone; the later definition wins with or without it. */
    bool replacing = tav_profile_property_get_sub_property(property, key) != NULL;
    tav_string_destroy(key);
    if (replacing) {
        TAV_LOGF_DEBUG(
            PROFILE_SUBJECT,
            "subproperty \"%.*s\" of property \"%s\" had value overridden with new value",
            (int)name.len,
            (const char *)name.ptr,
            tav_string_c_str(property->name));
        s_log_parse_context(TAV_LL_DEBUG, context);
    }
    if (s_property_set_sub_property(property, name, value)) {
        s_fatal(context, TAV_LL_ERROR, "Internal error adding sub property to current property");
    }
}

/* Parses a "name = value" line into a new property of the current profile and makes it the one
   that following indented lines extend. */
static void s_parse_property(struct s_parse_context *context, struct tav_byte_cursor line) {
    /* Cut before a whitespace character directly followed by a comment character. */
    for (size_t i = 0; i + 1 < line.len; ++i) {
        /* "a = b #c" is cut to "a = b", but "a = b#c" keeps "b#c" as its value. In "a = #c" the
           value becomes empty, so the lines below it are read as sub-properties. The bound i + 1
           keeps the look-ahead inside the line. */
        if (s_is_whitespace(line.ptr[i]) && s_is_comment_start(line.ptr[i + 1])) {
            line.len = i;
            break;
        }
    }
    line = tav_byte_cursor_right_trim_pred(&line, s_is_whitespace);
    /* Cleared first, so that a continuation after a rejected definition is not joined to the
       property above. It also avoids a stale pointer when the new property replaces the current
       one under the same name. */
    context->current_property = NULL;

    const uint8_t *equals = line.len > 0 ? memchr(line.ptr, '=', line.len) : NULL;
    /* A line without '=', or one that starts with it, ends the parse. A bad name such as "a b"
       drops just the line. */
    if (equals == NULL || equals == line.ptr) {
        s_fatal(context, TAV_LL_WARN, "Property definition does not contain the assignment operator");
        return;
    }
    /* Splitting at the first '=' keeps later ones in the value: "token = ab==" gives "token" and
       "ab==". */
    struct tav_byte_cursor name = tav_byte_cursor_from_array(line.ptr, (size_t)(equals - line.ptr));
    name = tav_byte_cursor_right_trim_pred(&name, s_is_whitespace);
    if (name.len == 0 || !tav_byte_cursor_satisfies_pred(&name, s_is_identifier)) {
        s_recoverable(context, "Property definition does not begin with a valid identifier");
        return;
    }
    struct tav_byte_cursor value = tav_byte_cursor_from_array(equals + 1, line.len - (size_t)(equals - line.ptr) - 1);
    s_skip_whitespace(&value);

    if (context->current_profile == NULL) {
        if (context->has_seen_profile) {
            s_recoverable(context, "Property definition seen outside a profile");
        } else {
            s_fatal(context, TAV_LL_WARN, "Property definition seen before any profiles");
        }
        return;
    }
    /* A name defined twice in a profile gets a fresh property the second time; value and
       sub-properties of the first are dropped, not merged. */
    struct tav_profile_property *property =
        tav_profile_property_new(context->profile_collection->allocator, name, value);
    /* On this path the property is NULL or already destroyed by s_profile_put_property, so the
       message uses the name cursor instead. */
    if (property == NULL || s_profile_put_property(context->current_profile, property)) {
        TAV_LOGF_ERROR(
            PROFILE_SUBJECT,
            "Failed to add property \"%.*s\" to current profile \"%s\"",
            (int)name.len,
            (const char *)name.ptr,
            tav_string_c_str(context->current_profile->name));
        s_log_parse_context(TAV_LL_ERROR, context);
        context->parse_error = TAV_ERROR_SDKUTILS_PARSE_FATAL;
        return;
    }
    context->current_property = property;
}

/* The first character decides the kind of line: '[' opens a section, whitespace continues a
   property and anything else defines one. The handlers rely on this and on the line not being
   empty. */
static void s_parse_line(struct s_parse_context *context, struct tav_byte_cursor line) {
    /* A comment character counts here in the first column alone; an indented "# x" is treated as a
       continuation. Skipped lines leave the context as it is, so a continuation may follow a blank
       or comment line. */
    if (line.len == 0 || s_is_comment_start(line.ptr[0]) || tav_byte_cursor_satisfies_pred(&line, s_is_whitespace)) {
        return;
    }
    TAV_LOGF_TRACE(
        PROFILE_SUBJECT,
        "Parsing tav profile line in profile \"%s\", current property: \"%s\"",
        context->current_profile != NULL ? s_or_none(context->current_profile->name) : "<None>",
        context->current_property != NULL ? s_or_none(context->current_property->name) : "<None>");
    if (line.ptr[0] == '[') {
        s_parse_section_declaration(context, line);
    } else if (s_is_whitespace(line.ptr[0])) {
        s_parse_continuation(context, line);
    } else {
        s_parse_property(context, line);
    }
}

static struct tav_profile_collection *s_parse(
    struct tav_allocator *allocator,
    const struct tav_byte_buf *buffer,
    enum tav_profile_source_type source,
    const struct tav_string *path) {
    size_t sizes[TAV_PROFILE_SECTION_TYPE_COUNT] = {5, 5};
    struct tav_profile_collection *collection = s_collection_new(allocator, source, sizes);
    if (collection == NULL) {
        return NULL;
    }
    struct s_parse_context context = {
        .source_file_path = path,
        .profile_collection = collection,
    };
    struct tav_byte_cursor text = tav_byte_cursor_from_buf(buffer);
    /* Editors on some systems start a UTF-8 file with a byte-order mark; it is not part of the text. */
    static const uint8_t utf8_bom[] = {0xEF, 0xBB, 0xBF};
    if (text.len >= sizeof(utf8_bom) && memcmp(text.ptr, utf8_bom, sizeof(utf8_bom)) == 0) {
        tav_byte_cursor_advance(&text, sizeof(utf8_bom));
    }
    struct tav_byte_cursor line = {0};
    while (tav_byte_cursor_next_split(&text, '\n', &line)) {
        /* Counted before parsing, and skipped lines count too, so the log shows line numbers that
           start at 1. */
        ++context.current_line_number;
        struct tav_byte_cursor trimmed = line;
        /* With "\r\n" line ends, splitting at '\n' leaves the '\r' behind; dropping it lets an
           empty line be seen as empty. */
        while (trimmed.len > 0 && trimmed.ptr[trimmed.len - 1] == '\r') {
            --trimmed.len;
        }
        context.current_line = trimmed;
        /* Reset so that a recoverable error on one line is not taken for the result of the next. */
        context.parse_error = 0;
        s_parse_line(&context, trimmed);
        /* A fatal error discards everything parsed so far. Recoverable ones have been logged, and
           the caller still gets the rest of the collection with no sign of them in the return
           value. */
        if (context.parse_error == TAV_ERROR_SDKUTILS_PARSE_FATAL) {
            TAV_LOGF_WARN(PROFILE_SUBJECT, "Fatal error while parsing tav profile collection");
            tav_profile_collection_release(collection);
            tav_raise_error(TAV_ERROR_SDKUTILS_PARSE_FATAL);
            return NULL;
        }
    }
    return collection;
}

struct tav_profile_collection *tav_profile_collection_new_from_buffer(
    struct tav_allocator *allocator, const struct tav_byte_buf *buffer, enum tav_profile_source_type source) {
    return s_parse(allocator, buffer, source, NULL);
}

struct tav_profile_collection *tav_profile_collection_new_from_file(
    struct tav_allocator *allocator, const struct tav_string *file_path, enum tav_profile_source_type source) {
    TAV_LOGF_DEBUG(PROFILE_SUBJECT, "Creating profile collection from file at \"%s\"", tav_string_c_str(file_path));
    struct tav_byte_buf contents;
    /* A file that cannot be read gives NULL, as does one that fails to parse, so callers cannot
       tell the two apart by the pointer. */
    if (tav_byte_buf_init_from_file(&contents, allocator, tav_string_c_str(file_path))) {
        TAV_LOGF_DEBUG(PROFILE_SUBJECT, "Failed to read file at \"%s\"", tav_string_c_str(file_path));
        return NULL;
    }
    struct tav_profile_collection *collection = s_parse(allocator, &contents, source, file_path);
    /* The collection holds copies of its strings, so the raw text can be wiped and freed whether
       or not parsing succeeded. */
    tav_byte_buf_clean_up_secure(&contents);
    return collection;
}

/* Merging. -------------------------------------------------------------------------------------- */

static int s_merge_property(struct tav_profile *target, const struct tav_profile_property *source) {
    /* The value is replaced, but sub-properties are united. If the target has a=1 and b=2 and the
       source has b=3, the result is a=1 and b=3, while the value text is the source's alone. */
    struct tav_profile_property *property = s_profile_find_property(target, source->name);
    if (property == NULL) {
        /* The value given here is provisional: value and flag are set below, so new and existing
           properties share one path. */
        property = tav_profile_property_new(
            target->allocator, tav_byte_cursor_from_string(source->name), tav_byte_cursor_from_c_str(""));
        if (property == NULL || s_profile_put_property(target, property)) {
            return TAV_OP_ERR;
        }
    } else {
        /* Values may be secrets: the line names the property only. */
        TAV_LOGF_DEBUG(
            PROFILE_SUBJECT,
            "property \"%s\" has value \"%s\" replaced during merge",
            tav_string_c_str(property->name),
            "<redacted>");
    }
    if (s_property_set_value(property, tav_byte_cursor_from_string(source->value))) {
        return TAV_OP_ERR;
    }
    /* The flag has to be copied with the value, because the value of such a property holds its
       continuation lines and no longer looks empty. */
    property->is_empty_valued = source->is_empty_valued;
    for (struct tav_hash_iter iter = tav_hash_iter_begin(&source->sub_properties); !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        const struct tav_string *name = iter.element.key;
        const struct tav_string *value = iter.element.value;
        if (tav_profile_property_get_sub_property(property, name) != NULL) {
            TAV_LOGF_DEBUG(
                PROFILE_SUBJECT,
                "subproperty \"%s\" of property \"%s\" had value overridden during property merge",
                tav_string_c_str(name),
                tav_string_c_str(property->name));
        }
        if (s_property_set_sub_property(
                property, tav_byte_cursor_from_string(name), tav_byte_cursor_from_string(value))) {
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Copies the profiles and properties of the source into the target, one section type at a time.
   The source is unchanged and shares no memory with the target. A failure leaves the target partly
   merged, so the caller must discard it. */
static int s_merge_collection(struct tav_profile_collection *target, const struct tav_profile_collection *source) {
    for (size_t section = 0; section < TAV_PROFILE_SECTION_TYPE_COUNT; ++section) {
        for (struct tav_hash_iter iter = tav_hash_iter_begin(&source->sections[section]); !tav_hash_iter_done(&iter);
             tav_hash_iter_next(&iter)) {
            const struct tav_profile *incoming = iter.element.value;
            struct tav_hash_element *element = NULL;
            tav_hash_table_find(&target->sections[section], incoming->name, &element);
            struct tav_profile *profile = element != NULL ? element->value : NULL;
            if (profile == NULL) {
                /* The prefix flag passed here is overwritten just below. */
                profile = tav_profile_new(target->allocator, tav_byte_cursor_from_string(incoming->name), false);
                if (profile == NULL || tav_hash_table_put(&target->sections[section], profile->name, profile, NULL)) {
                    tav_profile_destroy(profile);
                    return TAV_OP_ERR;
                }
            }
            /* The last source merged decides the flag, also for a profile that an earlier source
               created. */
            profile->has_profile_prefix = incoming->has_profile_prefix;
            for (struct tav_hash_iter properties = tav_hash_iter_begin(&incoming->properties);
                 !tav_hash_iter_done(&properties);
                 tav_hash_iter_next(&properties)) {
                if (s_merge_property(profile, properties.element.value)) {
                    return TAV_OP_ERR;
                }
            }
        }
    }
    return TAV_OP_SUCCESS;
}

/* Config is merged first and credentials second, so credentials win where both define a property.
   Either argument may be NULL; if both are, the result is an empty collection. The inputs stay
   owned by the caller. */
struct tav_profile_collection *tav_profile_collection_new_from_merge(
    struct tav_allocator *allocator,
    const struct tav_profile_collection *config_profiles,
    const struct tav_profile_collection *credentials_profiles) {
    size_t sizes[TAV_PROFILE_SECTION_TYPE_COUNT] = {0, 0};
    for (size_t i = 0; i < TAV_PROFILE_SECTION_TYPE_COUNT; ++i) {
        if (config_profiles != NULL) {
            /* The sum is an upper bound used as the initial table size: a profile "dev" in both
               files counts twice but takes one entry. */
            sizes[i] += tav_hash_table_get_entry_count(&config_profiles->sections[i]);
        }
        if (credentials_profiles != NULL) {
            sizes[i] += tav_hash_table_get_entry_count(&credentials_profiles->sections[i]);
        }
    }
    struct tav_profile_collection *merged = s_collection_new(allocator, TAV_PST_NONE, sizes);
    if (merged == NULL) {
        return NULL;
    }
    if (config_profiles != NULL && s_merge_collection(merged, config_profiles)) {
        TAV_LOGF_ERROR(PROFILE_SUBJECT, "Failed to merge config profile set");
        tav_profile_collection_release(merged);
        return NULL;
    }
    if (credentials_profiles != NULL && s_merge_collection(merged, credentials_profiles)) {
        TAV_LOGF_ERROR(PROFILE_SUBJECT, "Failed to merge credentials profile set");
        tav_profile_collection_release(merged);
        return NULL;
    }
    return merged;
}

/* Paths and names. ------------------------------------------------------------------------------ */

static struct tav_string *s_process_profile_file_path(struct tav_allocator *allocator, struct tav_byte_cursor path) {
    /* The path is rebuilt piece by piece with the platform's separator, which also removes
       repeated and trailing ones: where that is '/', "/a//b/" becomes "/a/b". */
    struct tav_byte_buf result;
    struct tav_string *home = NULL;
    if (tav_byte_buf_init(&result, allocator, path.len + 1)) {
        return NULL;
    }
    const char separator = tav_get_platform_directory_separator();
    bool first = true;
    bool starts_with_separator = path.len > 0 && tav_is_any_directory_separator((char)path.ptr[0]);
    size_t start = 0;
    /* The loop runs one step past the end so that the last piece is handled too. The length test
       comes first, so no byte beyond the path is read. */
    for (size_t i = 0; i <= path.len; ++i) {
        if (i < path.len && !tav_is_any_directory_separator((char)path.ptr[i])) {
            continue;
        }
        struct tav_byte_cursor piece = tav_byte_cursor_from_array(path.ptr + start, i - start);
        start = i + 1;
        if (first) {
            first = false;
            /* Just a first piece that is exactly "~" is expanded: "~/x" starts at the home
               directory, while "~bob/x" is kept as written. */
            if (tav_byte_cursor_eq_c_str(&piece, "~")) {
                home = tav_get_home_directory(allocator);
                if (home == NULL) {
                    goto on_error;
                }
                struct tav_byte_cursor home_cursor = tav_byte_cursor_from_string(home);
                /* At least one character is kept, so a home of "/" survives. The separator test
                   further down then stops "~/x" from turning into "//x". */
                while (home_cursor.len > 1 &&
                       tav_is_any_directory_separator((char)home_cursor.ptr[home_cursor.len - 1])) {
                    --home_cursor.len;
                }
                if (tav_byte_buf_append_dynamic(&result, &home_cursor)) {
                    goto on_error;
                }
                continue;
            }
            /* A leading separator makes the first piece empty, and empty pieces are dropped below,
               so it must be written here for the path to stay absolute. */
            if (starts_with_separator && tav_byte_buf_append_byte_dynamic(&result, (uint8_t)separator)) {
                goto on_error;
            }
        }
        if (piece.len == 0) {
            continue;
        }
        if (result.len > 0 && result.buffer[result.len - 1] != (uint8_t)separator &&
            tav_byte_buf_append_byte_dynamic(&result, (uint8_t)separator)) {
            goto on_error;
        }
        if (tav_byte_buf_append_dynamic(&result, &piece)) {
            goto on_error;
        }
    }
    /* An empty path produces no output and is treated as a failure. */
    if (result.len == 0) {
        goto on_error;
    }
    struct tav_string *normalized = tav_string_new_from_buf(allocator, &result);
    tav_byte_buf_clean_up(&result);
    tav_string_destroy(home);
    return normalized;

on_error:
    tav_byte_buf_clean_up(&result);
    tav_string_destroy(home);
    return NULL;
}

static struct tav_string *s_get_file_path(
    struct tav_allocator *allocator,
    const struct tav_byte_cursor *override_path,
    const char *variable,
    const char *default_path) {
    /* An override with a non-NULL pointer wins over variable and default, even at length zero, in
       which case the result is NULL rather than a fallback. */
    if (override_path != NULL && override_path->ptr != NULL) {
        return s_process_profile_file_path(allocator, *override_path);
    }
    struct tav_string *name = tav_string_new_from_c_str(allocator, variable);
    struct tav_string *value = NULL;
    /* The result of the call is not examined: value starts as NULL, and as long as it stays NULL
       the default path is used. */
    tav_get_environment_value(allocator, name, &value);
    tav_string_destroy(name);
    /* The variable's text and the default take the same route, so "~" is expanded in both. */
    struct tav_string *result = s_process_profile_file_path(
        allocator, value != NULL ? tav_byte_cursor_from_string(value) : tav_byte_cursor_from_c_str(default_path));
    tav_string_destroy(value);
    return result;
}

struct tav_string *
tav_get_credentials_file_path(struct tav_allocator *allocator, const struct tav_byte_cursor *override_path) {
    return s_get_file_path(allocator, override_path, "TAV_SHARED_CREDENTIALS_FILE", "~/.tav/credentials");
}

struct tav_string *
tav_get_config_file_path(struct tav_allocator *allocator, const struct tav_byte_cursor *override_path) {
    return s_get_file_path(allocator, override_path, "TAV_CONFIG_FILE", "~/.tav/config");
}

/* The order is override, then the TAV_PROFILE variable, then "default". The caller owns the
   returned string in all three cases. */
struct tav_string *tav_get_profile_name(struct tav_allocator *allocator, const struct tav_byte_cursor *override_name) {
    if (override_name != NULL && override_name->ptr != NULL) {
        return tav_string_new_from_cursor(allocator, override_name);
    }
    struct tav_string *name = tav_string_new_from_c_str(allocator, "TAV_PROFILE");
    struct tav_string *value = NULL;
    tav_get_environment_value(allocator, name, &value);
    tav_string_destroy(name);
    if (value != NULL) {
        return value;
    }
    return tav_string_new_from_c_str(allocator, "default");
}
