/*
 * Answers what network throughput and CPU layout belong to an instance type, and which type this
 * machine is. Each loader indexes the static built-in records in a hash table keyed by type name,
 * ignoring ASCII case. The machine's own type is worked out on first demand from the system
 * environment, stored in the loader and matched against that table, so that its record takes over
 * the known settings. The loader's mutex covers detection and table access, and a reference count
 * decides when the loader is destroyed. Record pointers handed out stay valid while the caller
 * keeps the loader alive.
 */
#include <tav/cask-crt/cask.h>
#include <tav/cask-crt/platform_info.h>

#include <tav/common/assert.h>
#include <tav/common/hash_table.h>
#include <tav/common/mutex.h>
#include <tav/common/ref_count.h>
#include <tav/common/string.h>
#include <tav/common/system_info.h>

#include <string.h>

/* Built-in instance types. Group 0 carries the network interfaces. */

#define S_CURSOR(text)                                                                                                 \
    { .ptr = (uint8_t *)(text), .len = sizeof(text) - 1 }

/* S_CURSOR drops the terminating zero from the length, so "eth0" becomes a cursor of 4 bytes over
   the literal. The interface arrays are shared by several groups, so a change to one affects each
   platform that refers to it. */
static struct tav_byte_cursor s_nics_1[] = {S_CURSOR("eth0")};
static struct tav_byte_cursor s_nics_2[] = {S_CURSOR("eth0"), S_CURSOR("eth1")};
static struct tav_byte_cursor s_nics_4[] = {S_CURSOR("eth0"), S_CURSOR("eth1"), S_CURSOR("eth2"), S_CURSOR("eth3")};

/* In the two-group layouts the second group has no interfaces, shown by a null array with length
   0. cpus_in_group counts a single group, so this type has 48 + 48 = 96 in total. */
static struct tav_cask_cpu_group_info s_dr1_metal_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_1, .nic_name_array_length = 1, .cpus_in_group = 48},
    {.cpu_group = 1, .nic_name_array = NULL, .nic_name_array_length = 0, .cpus_in_group = 48},
};
static struct tav_cask_cpu_group_info s_dr1n_16xlarge_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_1, .nic_name_array_length = 1, .cpus_in_group = 64},
};
static struct tav_cask_cpu_group_info s_dr2n_32xlarge_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_2, .nic_name_array_length = 2, .cpus_in_group = 64},
    {.cpu_group = 1, .nic_name_array = NULL, .nic_name_array_length = 0, .cpus_in_group = 64},
};
static struct tav_cask_cpu_group_info s_dr2dn_32xlarge_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_2, .nic_name_array_length = 2, .cpus_in_group = 64},
    {.cpu_group = 1, .nic_name_array = NULL, .nic_name_array_length = 0, .cpus_in_group = 64},
};
static struct tav_cask_cpu_group_info s_dr3_24xlarge_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_1, .nic_name_array_length = 1, .cpus_in_group = 96},
};
static struct tav_cask_cpu_group_info s_dr3n_48xlarge_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_4, .nic_name_array_length = 4, .cpus_in_group = 96},
    {.cpu_group = 1, .nic_name_array = NULL, .nic_name_array_length = 0, .cpus_in_group = 96},
};
static struct tav_cask_cpu_group_info s_dr4_metal_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_2, .nic_name_array_length = 2, .cpus_in_group = 96},
    {.cpu_group = 1, .nic_name_array = NULL, .nic_name_array_length = 0, .cpus_in_group = 96},
};
static struct tav_cask_cpu_group_info s_dr4n_96xlarge_groups[] = {
    {.cpu_group = 0, .nic_name_array = s_nics_4, .nic_name_array_length = 4, .cpus_in_group = 192},
};

/* The groups argument must be a real array, not a pointer, because TAV_ARRAY_SIZE derives the
   number of groups from it: s_dr1_metal_groups gives 2 and s_dr1n_16xlarge_groups gives 1. */
#define S_PLATFORM(name, gbps, groups, recommended)                                                                    \
    {                                                                                                                  \
        .instance_type = S_CURSOR(name), .max_throughput_gbps = (gbps), .cpu_group_info_array = (groups),              \
        .cpu_group_info_array_length = TAV_ARRAY_SIZE(groups), .has_recommended_configuration = (recommended),         \
    }

/* Loaders store pointers to these records instead of copies, so the array needs static storage and
   is shared by all loaders. Names must differ by more than letter case; otherwise the later record
   would be treated as a duplicate and never inserted. */
static struct tav_cask_platform_info s_platforms[] = {
    S_PLATFORM("dr1.metal", 50.0, s_dr1_metal_groups, false),
    S_PLATFORM("dr1n.16xlarge", 100.0, s_dr1n_16xlarge_groups, true),
    S_PLATFORM("dr2n.32xlarge", 200.0, s_dr2n_32xlarge_groups, true),
    S_PLATFORM("dr2dn.32xlarge", 200.0, s_dr2dn_32xlarge_groups, true),
    S_PLATFORM("dr3.24xlarge", 75.0, s_dr3_24xlarge_groups, false),
    S_PLATFORM("dr3n.48xlarge", 400.0, s_dr3n_48xlarge_groups, true),
    S_PLATFORM("dr4.metal", 100.0, s_dr4_metal_groups, false),
    S_PLATFORM("dr4n.96xlarge", 800.0, s_dr4n_96xlarge_groups, true),
};

struct tav_cask_platform_info_loader {
    struct tav_allocator *allocator;
    struct tav_ref_count ref_count;
    struct {
        struct tav_string *detected_instance_type;
        /* Embedded in the loader and zeroed with it. Until a type is detected, the name is empty,
           the throughput 0 and the recommended flag false. Its name cursor borrows the bytes of
           detected_instance_type. */
        struct tav_cask_platform_info current_env_platform_info;
        /* pointer to a record's instance_type cursor -> the record; nothing owned */
        struct tav_hash_table compute_platform_info_table;
    } lock_data;
    struct tav_mutex lock;
    /* Assigned once in the constructor and not replaced afterwards, which lets it be read without
       the lock. */
    struct tav_system_environment *current_env;
};

/* Pairs with the case-insensitive hash function given to the table: names that compare equal must
   also hash equal, so replace both together or neither. */
static bool s_cursor_ptr_eq_ignore_case(const void *a, const void *b) {
    return tav_byte_cursor_eq_ignore_case(a, b);
}

/* Inserts the record, or, when the name is already known, copies settings from the table into the
   record passed in. The direction matters: the existing entry wins and stays in the table. The key
   is the address of the record's own instance_type, so an inserted record must neither move nor be
   freed while the table is in use. */
static void
s_add_platform_info_to_table(struct tav_cask_platform_info_loader *loader, struct tav_cask_platform_info *info) {
    TAV_LOGF_TRACE(
        TAV_LS_CASK_GENERAL,
        "id=%p: adding platform entry for \"%.*s\".",
        (void *)loader,
        (int)info->instance_type.len,
        (const char *)info->instance_type.ptr);
    struct tav_hash_element *element = NULL;
    tav_hash_table_find(&loader->lock_data.compute_platform_info_table, &info->instance_type, &element);
    if (element != NULL) {
        TAV_LOGF_TRACE(
            TAV_LS_CASK_GENERAL,
            "id=%p: existing entry for \"%.*s\" found, syncing the values.",
            (void *)loader,
            (int)info->instance_type.len,
            (const char *)info->instance_type.ptr);
        const struct tav_cask_platform_info *existing = element->value;
        /* For a machine detected as "dr2n.32xlarge", the loader's zeroed record receives the
           recommended flag true and a throughput of 200.0 from the built-in entry. */
        info->has_recommended_configuration = existing->has_recommended_configuration;
        info->max_throughput_gbps = existing->max_throughput_gbps;
        return;
    }
    int result = tav_hash_table_put(&loader->lock_data.compute_platform_info_table, &info->instance_type, info, NULL);
    TAV_FATAL_ASSERT(result == TAV_OP_SUCCESS);
}

/* Runs when the last reference is released. The table goes first because it may hold a pointer to
   the record embedded in the loader, whose name lies in the detected string. The loader's own
   memory goes last, since its allocator field is still needed for that call. */
static void s_destroy_loader(void *data) {
    struct tav_cask_platform_info_loader *loader = data;
    tav_hash_table_clean_up(&loader->lock_data.compute_platform_info_table);
    tav_mutex_clean_up(&loader->lock);
    tav_string_destroy(loader->lock_data.detected_instance_type);
    tav_system_environment_release(loader->current_env);
    tav_mem_release(loader->allocator, loader);
}

struct tav_cask_platform_info_loader *tav_cask_platform_info_loader_new(struct tav_allocator *allocator) {
    /* The zeroed block matters: a null detected_instance_type means "not determined yet", and the
       zeroed record is what callers see until detection succeeds. */
    struct tav_cask_platform_info_loader *loader = tav_mem_calloc(allocator, 1, sizeof(*loader));
    loader->allocator = allocator;
    loader->current_env = tav_system_environment_load(allocator);
    TAV_FATAL_ASSERT(loader->current_env && "Failed to load system environment");
    tav_mutex_init(&loader->lock);
    tav_ref_count_init(&loader->ref_count, loader, s_destroy_loader);
    /* The two trailing nulls are the key and value destructors. The table owns neither, as its
       entries point at static records or into the loader itself. */
    int result = tav_hash_table_init(
        &loader->lock_data.compute_platform_info_table,
        allocator,
        32,
        tav_hash_byte_cursor_ptr_ignore_case,
        s_cursor_ptr_eq_ignore_case,
        NULL,
        NULL);
    TAV_FATAL_ASSERT(result == TAV_OP_SUCCESS);
    for (size_t i = 0; i < TAV_ARRAY_SIZE(s_platforms); ++i) {
        s_add_platform_info_to_table(loader, &s_platforms[i]);
    }
    return loader;
}

/* Returns the pointer it was given, so a caller can store the new reference in one expression.
   Each acquire needs one matching release. */
struct tav_cask_platform_info_loader *
tav_cask_platform_info_loader_acquire(struct tav_cask_platform_info_loader *loader) {
    if (loader != NULL) {
        tav_ref_count_acquire(&loader->ref_count);
    }
    return loader;
}

struct tav_cask_platform_info_loader *
tav_cask_platform_info_loader_release(struct tav_cask_platform_info_loader *loader) {
    if (loader != NULL) {
        tav_ref_count_release(&loader->ref_count);
    }
    return NULL;
}

/* Takes no lock, since it reads nothing but current_env; detection calls it with the loader's
   mutex already held. */
bool tav_cask_is_running_on_drover_halyard(struct tav_cask_platform_info_loader *loader) {
    struct tav_byte_cursor vendor = tav_system_environment_get_virtualization_vendor(loader->current_env);
    return tav_byte_cursor_eq_c_str_ignore_case(&vendor, "corvane drover");
}

/* Asks the instance-metadata service for this machine's type. The service's client is not part of
 * this build, so the answer is always none and the call is reported as failed. */
static struct tav_string *s_query_beacon_for_instance_type(struct tav_allocator *allocator) {
    (void)allocator;
    int error = TAV_ERROR_UNIMPLEMENTED;
    tav_raise_error(error);
    TAV_LOGF_ERROR(TAV_LS_CASK_CLIENT, "Beacon call failed with error %s.", tav_error_str(error));
    return NULL;
}

/* Takes ownership of the string, which the loader then frees on destruction. The cursor has to be
   set before the table step, because that step looks the record up by name. A built-in name fills
   in the known settings; an unknown one puts the loader's own record into the table, with
   throughput 0 and no recommendation. Once the loader is shared, the caller must hold the lock. */
static void s_cache_instance_type(struct tav_cask_platform_info_loader *loader, struct tav_string *type) {
    loader->lock_data.detected_instance_type = type;
    loader->lock_data.current_env_platform_info.instance_type = tav_byte_cursor_from_string(type);
    s_add_platform_info_to_table(loader, &loader->lock_data.current_env_platform_info);
}

/* Tries the cached type, then the DMI product name, then the metadata query, and stops at the
   first that yields a type. The lock is held throughout, so concurrent first callers wait for one
   detection and then read its cached result. The returned cursor borrows the loader's string and
   must not outlive the loader. */
struct tav_byte_cursor tav_cask_get_drover_instance_type(struct tav_cask_platform_info_loader *loader) {
    struct tav_byte_cursor result = {0};
    tav_mutex_lock(&loader->lock);
    if (loader->lock_data.detected_instance_type != NULL) {
        TAV_LOGF_TRACE(
            TAV_LS_CASK_CLIENT,
            "id=%p: Instance type has already been determined to be %s. Returning cached version.",
            (void *)loader,
            tav_string_c_str(loader->lock_data.detected_instance_type));
        result = loader->lock_data.current_env_platform_info.instance_type;
        goto done;
    }
    TAV_LOGF_TRACE(
        TAV_LS_CASK_CLIENT,
        "id=%p: Instance type has not been determined, checking to see if running in Drover halyard environment.",
        (void *)loader);
    /* On any other platform the empty cursor is returned and nothing is cached, so the next call
       checks the vendor again. */
    if (!tav_cask_is_running_on_drover_halyard(loader)) {
        goto done;
    }
    TAV_LOGF_INFO(
        TAV_LS_CASK_CLIENT, "id=%p: Detected Corvane Drover with halyard as the current environment.", (void *)loader);
    struct tav_byte_cursor product = tav_system_environment_get_virtualization_product_name(loader->current_env);
    /* The product name is taken as the instance type without checking it against the built-in
       table, so a type the table does not know is cached too. */
    if (product.len > 0) {
        s_cache_instance_type(loader, tav_string_new_from_cursor(loader->allocator, &product));
        TAV_LOGF_INFO(
            TAV_LS_CASK_CLIENT,
            "id=%p: Determined instance type to be %s, from dmi info. Caching.",
            (void *)loader,
            tav_string_c_str(loader->lock_data.detected_instance_type));
        result = loader->lock_data.current_env_platform_info.instance_type;
        goto done;
    }
    TAV_LOGF_DEBUG(
        TAV_LS_CASK_CLIENT,
        "static: DMI info was insufficient to determine instance type. Making call to Beacon to determine");
    struct tav_string *queried = s_query_beacon_for_instance_type(loader->allocator);
    if (queried != NULL) {
        s_cache_instance_type(loader, queried);
        TAV_LOGF_INFO(
            TAV_LS_CASK_CLIENT,
            "id=%p: Determined instance type to be %s, from Beacon.",
            (void *)loader,
            tav_string_c_str(queried));
    }
    /* Without an answer from the query the record is still zeroed, so this yields an empty cursor,
       and the string stays null so that a later call tries again. */
    result = loader->lock_data.current_env_platform_info.instance_type;

/* Every path that has taken the lock leaves through this label, so an early exit added above must
   jump here and not return directly. */
done:
    tav_mutex_unlock(&loader->lock);
    return result;
}

const struct tav_cask_platform_info *
tav_cask_get_platform_info_for_current_environment(struct tav_cask_platform_info_loader *loader) {
    /* Called for its effect of filling the record; the returned name is not needed. When no type
       can be determined, the caller still gets a non-null pointer, to a zeroed record, so test
       instance_type.len and not the pointer. */
    tav_cask_get_drover_instance_type(loader);
    return &loader->lock_data.current_env_platform_info;
}

void tav_cask_get_recommended_platforms(struct tav_array_list *out_list, struct tav_cask_platform_info_loader *loader) {
    tav_mutex_lock(&loader->lock);
    /* Room for 5 matches the built-in records flagged as recommended. Detection adds no sixth: a
       known type is not inserted twice, and an unknown one has the flag false. */
    tav_array_list_init_dynamic(out_list, loader->allocator, 5, sizeof(struct tav_byte_cursor));
    for (struct tav_hash_iter iter = tav_hash_iter_begin(&loader->lock_data.compute_platform_info_table);
         !tav_hash_iter_done(&iter);
         tav_hash_iter_next(&iter)) {
        const struct tav_cask_platform_info *info = iter.element.value;
        if (info->has_recommended_configuration) {
            /* Copies the cursor, that is pointer and length, into the list; the name bytes stay
               with the static table or the loader. */
            tav_array_list_push_back(out_list, &info->instance_type);
        }
    }
    tav_mutex_unlock(&loader->lock);
}

const struct tav_cask_platform_info *tav_cask_get_platform_info_for_instance_type(
    struct tav_cask_platform_info_loader *loader, struct tav_byte_cursor instance_type_name) {
    tav_mutex_lock(&loader->lock);
    struct tav_hash_element *element = NULL;
    /* The key is the address of the by-value parameter, which is enough because it is needed only
       during the lookup. Letter case is ignored, so "DR3.24XLARGE" finds the record of
       "dr3.24xlarge". */
    tav_hash_table_find(&loader->lock_data.compute_platform_info_table, &instance_type_name, &element);
    /* The record is handed out by pointer and used after the lock is released. It is a built-in
       static record, or the loader's own one when this machine's type was not in the table. */
    const struct tav_cask_platform_info *info = element != NULL ? element->value : NULL;
    tav_mutex_unlock(&loader->lock);
    return info;
}
