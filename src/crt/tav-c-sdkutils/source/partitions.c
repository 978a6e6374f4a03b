/* The partitions document: partition ids and region names to the partition's attributes. */
#include <tav/common/json.h>
#include <tav/sdkutils/private/endpoints_types_impl.h>

#include <string.h>

#define LOG_PARTITIONS_ERROR(...) TAV_LOGF_ERROR(TAV_LS_SDKUTILS_PARTITIONS_PARSING, __VA_ARGS__)

struct tav_byte_cursor tav_partitions_get_supported_version(void) {
    return tav_byte_cursor_from_c_str("1.0");
}

static void s_partition_info_destroy_cb(void *info) {
    tav_partition_info_destroy(info);
}

static void s_partitions_config_destroy(void *data) {
    struct tav_partitions_config *partitions = data;
    if (partitions == NULL) {
        return;
    }
    tav_json_value_destroy(partitions->json_root);
    /* The config is allocated zeroed, so a NULL p_impl means the table was never set up. That
       happens when creation fails at the table's own initialisation. */
    if (partitions->region_to_partition_info.p_impl != NULL) {
        tav_hash_table_clean_up(&partitions->region_to_partition_info);
    }
    tav_mem_release(partitions->allocator, partitions);
}

/* Takes ownership of info whether it succeeds or fails, so callers must not touch it after an
   error. The key is the name field inside info itself, which keeps key and record alive for the
   same time. */
static int s_put_info(struct tav_partitions_config *partitions, struct tav_partition_info *info) {
    if (tav_hash_table_put(&partitions->region_to_partition_info, &info->name, info, NULL)) {
        LOG_PARTITIONS_ERROR("Failed to add partition info.");
        tav_partition_info_destroy(info);
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

struct s_region_iter {
    struct tav_allocator *allocator;
    const struct tav_json_value *outputs;
    struct tav_partitions_config *partitions;
};

struct s_override_iter {
    struct tav_allocator *allocator;
    const struct tav_json_value *outputs;
    /* Stays NULL until an attribute really differs, then holds a private copy of outputs. The
       region callback that set up the iterator has to destroy it, also after a failure. */
    struct tav_json_value *copy;
};

static int s_on_override(
    const struct tav_byte_cursor *key, const struct tav_json_value *value, bool *out_should_continue, void *user_data) {
    (void)out_should_continue;
    struct s_override_iter *iter = user_data;
    /* A description is not an attribute of the partition. A region holding nothing else leaves
       copy at NULL and so keeps the plain outputs. */
    if (tav_byte_cursor_eq_c_str(key, "description")) {
        return TAV_OP_SUCCESS;
    }
    if (iter->copy == NULL) {
        iter->copy = tav_json_value_duplicate(iter->outputs);
        if (iter->copy == NULL) {
            return TAV_OP_ERR;
        }
    }
    /* The old value is taken out first so that the key ends up in the object once, with the
       region's value replacing the partition's. */
    if (tav_json_value_has_key(iter->copy, *key) && tav_json_value_remove_from_object(iter->copy, *key)) {
        LOG_PARTITIONS_ERROR("Failed to remove previous partition value.");
        return TAV_OP_ERR;
    }
    /* value belongs to the document's tree, so a duplicate is added and the two trees can be
       destroyed independently. */
    struct tav_json_value *replacement = tav_json_value_duplicate(value);
    if (replacement == NULL || tav_json_value_add_to_object(iter->copy, *key, replacement)) {
        tav_json_value_destroy(replacement);
        LOG_PARTITIONS_ERROR("Failed to overwrite partition data.");
        return TAV_OP_ERR;
    }
    return TAV_OP_SUCCESS;
}

/* Makes one record per region: the partition's outputs with the region's own attributes laid over
   them. If outputs has attributes a and b and the region sets b, the stored text has a from the
   partition and b from the region. */
static int s_on_region(
    const struct tav_byte_cursor *key, const struct tav_json_value *value, bool *out_should_continue, void *user_data) {
    (void)out_should_continue;
    struct s_region_iter *iter = user_data;
    struct s_override_iter overrides = {.allocator = iter->allocator, .outputs = iter->outputs, .copy = NULL};
    if (tav_json_value_is_object(value) && tav_json_const_iterate_object(value, s_on_override, &overrides)) {
        tav_json_value_destroy(overrides.copy);
        return TAV_OP_ERR;
    }
    struct tav_partition_info *info = tav_partition_info_new(iter->allocator, *key);
    if (overrides.copy != NULL) {
        info->info = tav_string_new_from_json(iter->allocator, overrides.copy);
        /* The merged tree was needed only to produce the text, so it goes before the result is
           checked, which covers both outcomes. */
        tav_json_value_destroy(overrides.copy);
        if (info->info == NULL) {
            tav_partition_info_destroy(info);
            return TAV_OP_ERR;
        }
    } else {
        /* A copy of its own rather than a share of the partition's text: a later record under the same
         * partition id would otherwise free the text this region still points at. */
        info->info = tav_string_new_from_json(iter->allocator, iter->outputs);
        if (info->info == NULL) {
            tav_partition_info_destroy(info);
            return TAV_OP_ERR;
        }
    }
    return s_put_info(iter->partitions, info);
}

/* Stores the partition under its id first and then each of its regions under the region name. Both
   kinds of key share one table, so a lookup works the same way for either. An error returned here
   stops the iteration, and the caller then discards the whole config, including records already
   added. */
static int
s_on_partition(size_t index, const struct tav_json_value *partition, bool *out_should_continue, void *user_data) {
    (void)index;
    (void)out_should_continue;
    struct tav_partitions_config *partitions = user_data;
    struct tav_allocator *allocator = partitions->allocator;

    struct tav_byte_cursor id;
    const struct tav_json_value *id_node =
        tav_json_value_is_object(partition)
            ? tav_json_value_get_from_object(partition, tav_byte_cursor_from_c_str("id"))
            : NULL;
    /* id_node is also NULL when the partition is not an object, so the member lookups further down
       run only on an object. */
    if (id_node == NULL || tav_json_value_get_string(id_node, &id)) {
        LOG_PARTITIONS_ERROR("Failed to extract id of partition.");
        return TAV_OP_ERR;
    }
    const struct tav_json_value *outputs =
        tav_json_value_get_from_object(partition, tav_byte_cursor_from_c_str("outputs"));
    if (outputs == NULL) {
        LOG_PARTITIONS_ERROR("Failed to extract outputs of partition.");
        return TAV_OP_ERR;
    }
    struct tav_partition_info *info = tav_partition_info_new(allocator, id);
    info->info = tav_string_new_from_json(allocator, outputs);
    if (info->info == NULL) {
        tav_partition_info_destroy(info);
        return TAV_OP_ERR;
    }
    /* No clean-up of info here, because s_put_info has already destroyed it on failure. */
    if (s_put_info(partitions, info)) {
        return TAV_OP_ERR;
    }

    const struct tav_json_value *regions =
        tav_json_value_get_from_object(partition, tav_byte_cursor_from_c_str("regions"));
    /* Regions are optional: a partition without them is still stored under its id. When present
       they must be an object, since the region names are its keys. */
    if (regions != NULL) {
        struct s_region_iter iter = {
            .allocator = allocator,
            .outputs = outputs,
            .partitions = partitions,
        };
        if (!tav_json_value_is_object(regions) || tav_json_const_iterate_object(regions, s_on_region, &iter)) {
            LOG_PARTITIONS_ERROR("Failed to parse regions.");
            return TAV_OP_ERR;
        }
    }
    return TAV_OP_SUCCESS;
}

/* Builds the table, parses the text, then fills the table from the partitions array. On success
   the caller holds one reference; on failure everything built so far is destroyed, an error is
   raised and NULL is returned. */
struct tav_partitions_config *
tav_partitions_config_new_from_string(struct tav_allocator *allocator, struct tav_byte_cursor json) {
    struct tav_partitions_config *partitions = tav_mem_calloc(allocator, 1, sizeof(*partitions));
    partitions->allocator = allocator;
    int error_code = TAV_ERROR_SDKUTILS_PARTITIONS_PARSE_FAILED;

    /* There is no destroy callback for keys because each key lies inside its record and goes with
       it. Replacing or removing an entry frees the old record through s_partition_info_destroy_cb. */
    if (tav_hash_table_init(
            &partitions->region_to_partition_info,
            allocator,
            20,
            tav_hash_byte_cursor_ptr,
            tav_endpoints_byte_cursor_eq,
            NULL,
            s_partition_info_destroy_cb)) {
        LOG_PARTITIONS_ERROR("Failed to init partition info map.");
        goto on_error;
    }
    /* The tree is kept with the config after loading, since the records' names are cursors taken
       from it and stored without a copy. */
    partitions->json_root = tav_json_value_new_from_string(allocator, json);
    if (partitions->json_root == NULL) {
        TAV_LOGF_ERROR(TAV_LS_SDKUTILS_ENDPOINTS_PARSING, "Failed to parse provided string as json.");
        goto on_error;
    }
    const struct tav_json_value *root = partitions->json_root;
    const struct tav_json_value *version =
        tav_json_value_is_object(root) ? tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str("version"))
                                       : NULL;
    struct tav_byte_cursor version_text;
    if (version == NULL || tav_json_value_get_string(version, &version_text)) {
        LOG_PARTITIONS_ERROR("Failed to extract version.");
        /* A missing or non-string version is reported as unsupported rather than as a parse
           failure, so callers can tell the two apart. */
        error_code = TAV_ERROR_SDKUTILS_PARTITIONS_UNSUPPORTED;
        goto on_error;
    }
    const struct tav_json_value *list = tav_json_value_get_from_object(root, tav_byte_cursor_from_c_str("partitions"));
    if (!tav_json_value_is_array(list) || tav_json_const_iterate_array(list, s_on_partition, partitions)) {
        LOG_PARTITIONS_ERROR("Failed to parse partitions.");
        goto on_error;
    }
    /* Set up last, once nothing can fail any more. Until then there is no count to release, which
       is why the error path calls the destroy function directly. */
    tav_ref_count_init(&partitions->ref_count, partitions, s_partitions_config_destroy);
    return partitions;

on_error:
    LOG_PARTITIONS_ERROR("Failed to init partition info from json.");
    s_partitions_config_destroy(partitions);
    tav_raise_error(error_code);
    return NULL;
}

/* Returns its argument so that a reference can be taken and stored in one expression; NULL passes
   straight through. */
struct tav_partitions_config *tav_partitions_config_acquire(struct tav_partitions_config *partitions) {
    if (partitions != NULL) {
        tav_ref_count_acquire(&partitions->ref_count);
    }
    return partitions;
}

/* Drops one reference, and the last one runs s_partitions_config_destroy. The constant NULL result
   lets a caller write p = release(p) and keep no stale pointer. */
struct tav_partitions_config *tav_partitions_config_release(struct tav_partitions_config *partitions) {
    if (partitions != NULL) {
        tav_ref_count_release(&partitions->ref_count);
    }
    return NULL;
}
