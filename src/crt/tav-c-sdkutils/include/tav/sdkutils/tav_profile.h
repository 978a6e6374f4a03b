#ifndef TAV_SDKUTILS_TAV_PROFILE_H
#define TAV_SDKUTILS_TAV_PROFILE_H
/*
 * The shared configuration and credentials files: their paths, the active profile name, the parser of
 * their INI-like grammar into a profile collection, the merge of a configuration and a credentials
 * collection, and read-only queries.
 *
 * A collection holds two sections: profiles (declared "[name]" or "[profile name]") and single-sign-on
 * sessions ("[portico-session name]"). Each profile holds properties ("name = value"); a property
 * declared with an empty value takes the indented "name = value" lines below it as sub-properties.
 *
 * Parse errors are recoverable (the line is skipped, logged at warning level) or fatal (the whole
 * parse fails: null with TAV_ERROR_SDKUTILS_PARSE_FATAL). Every line is logged under the subject
 * TAV_LS_SDKUTILS_PROFILE.
 *
 * Collections are reference-counted (atomic count starting at 1) and immutable after creation: any
 * thread may read them. All name lookups are byte-exact and case-sensitive.
 */
#include <tav/common/byte_buf.h>
#include <tav/common/string.h>
#include <tav/sdkutils/sdkutils.h>

TAV_EXTERN_C_BEGIN

struct tav_profile_property;
struct tav_profile;
struct tav_profile_collection;

enum tav_profile_source_type {
    TAV_PST_NONE = 0, /* a merged collection */
    TAV_PST_CONFIG = 1,
    TAV_PST_CREDENTIALS = 2,
};

enum tav_profile_section_type {
    TAV_PROFILE_SECTION_TYPE_PROFILE = 0,
    TAV_PROFILE_SECTION_TYPE_PORTICO_SESSION = 1,
    TAV_PROFILE_SECTION_TYPE_COUNT,
};

/* Paths and names: new strings owned by the caller, or null. ------------------------------------ */

/* The override when given (a cursor with a non-null pointer), else TAV_SHARED_CREDENTIALS_FILE when
 * set, else "~/.tav/credentials"; then normalised: separators made "/", runs of them made single, and a
 * first piece of exactly "~" replaced by the home directory (null when it cannot be found). */
struct tav_string *
tav_get_credentials_file_path(struct tav_allocator *allocator, const struct tav_byte_cursor *override_path);
/* The same with TAV_CONFIG_FILE and "~/.tav/config". */
struct tav_string *
tav_get_config_file_path(struct tav_allocator *allocator, const struct tav_byte_cursor *override_path);
/* A copy of the override when given, else TAV_PROFILE when set (also when empty), else "default". */
struct tav_string *tav_get_profile_name(struct tav_allocator *allocator, const struct tav_byte_cursor *override_name);

/* Collections. ---------------------------------------------------------------------------------- */

/* Reads and parses the file: null when it cannot be read or the parse fails. */
struct tav_profile_collection *tav_profile_collection_new_from_file(
    struct tav_allocator *allocator, const struct tav_string *file_path, enum tav_profile_source_type source);
/* Parses text held in memory: null with TAV_ERROR_SDKUTILS_PARSE_FATAL when the parse fails. */
struct tav_profile_collection *tav_profile_collection_new_from_buffer(
    struct tav_allocator *allocator, const struct tav_byte_buf *buffer, enum tav_profile_source_type source);
/* The union of both (either may be null), the credentials collection winning on every property; source
 * kind TAV_PST_NONE. Null on failure. */
struct tav_profile_collection *tav_profile_collection_new_from_merge(
    struct tav_allocator *allocator,
    const struct tav_profile_collection *config_profiles,
    const struct tav_profile_collection *credentials_profiles);

struct tav_profile_collection *tav_profile_collection_acquire(struct tav_profile_collection *collection);
struct tav_profile_collection *tav_profile_collection_release(struct tav_profile_collection *collection);
/* The same as release. */
void tav_profile_collection_destroy(struct tav_profile_collection *collection);

enum tav_profile_source_type tav_profile_collection_get_source_type(const struct tav_profile_collection *collection);
const struct tav_profile *tav_profile_collection_get_profile(
    const struct tav_profile_collection *collection, const struct tav_string *profile_name);
/* The entry of that name in the section, or null (also for a section outside the two). */
const struct tav_profile *tav_profile_collection_get_section(
    const struct tav_profile_collection *collection,
    enum tav_profile_section_type section_type,
    const struct tav_string *section_name);
size_t tav_profile_collection_get_profile_count(const struct tav_profile_collection *collection);
size_t tav_profile_collection_get_section_count(
    const struct tav_profile_collection *collection, enum tav_profile_section_type section_type);

/* Profiles and properties. ---------------------------------------------------------------------- */

struct tav_profile *
tav_profile_new(struct tav_allocator *allocator, struct tav_byte_cursor name, bool has_profile_prefix);
void tav_profile_destroy(struct tav_profile *profile);
const struct tav_string *tav_profile_get_name(const struct tav_profile *profile);
bool tav_profile_has_profile_prefix(const struct tav_profile *profile);
const struct tav_profile_property *
tav_profile_get_property(const struct tav_profile *profile, const struct tav_string *property_name);
size_t tav_profile_get_property_count(const struct tav_profile *profile);

struct tav_profile_property *
tav_profile_property_new(struct tav_allocator *allocator, struct tav_byte_cursor name, struct tav_byte_cursor value);
void tav_profile_property_destroy(struct tav_profile_property *property);
const struct tav_string *tav_profile_property_get_value(const struct tav_profile_property *property);
bool tav_profile_property_is_empty_valued(const struct tav_profile_property *property);
/* The value of the sub-property, or null. */
const struct tav_string *tav_profile_property_get_sub_property(
    const struct tav_profile_property *property, const struct tav_string *sub_property_name);
size_t tav_profile_property_get_sub_property_count(const struct tav_profile_property *property);

TAV_EXTERN_C_END

#endif /* TAV_SDKUTILS_TAV_PROFILE_H */
