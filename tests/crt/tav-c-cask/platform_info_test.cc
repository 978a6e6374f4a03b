// Object-store library start-up and the platform-information loader.
#include <tav/cask-crt/cask.h>
#include <tav/common/string.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Copies by length, so the result stays usable after the list or record behind the cursor is gone.
std::string Str(tav_byte_cursor c) {
    return std::string(reinterpret_cast<const char *>(c.ptr), c.len);
}

// Both init and clean-up are called twice, since repeating either must do no harm. The tables are
// checked between the pairs and again after the second clean-up.
TEST(CaskLibrary, StartsOnceAndRegistersItsTables) {
    tav_cask_library_init(nullptr); // the default allocator
    tav_cask_library_init(tav_default_allocator());
    EXPECT_STREQ(
        tav_error_debug_str(TAV_ERROR_CASK_OBJECT_MODIFIED),
        "tav-c-cask: TAV_ERROR_CASK_OBJECT_MODIFIED, The object modifed during download.");
    // Pins the number itself, so that inserting or reordering codes ahead of this one is noticed.
    EXPECT_EQ(TAV_ERROR_CASK_INVALID_MEMORY_LIMIT_CONFIG, 14363);
    EXPECT_STREQ(tav_log_subject_name(TAV_LS_CASK_ENDPOINT), "CaskEndpoint");

    // The list comes back by value and the caller has to clean it up.
    tav_array_list recommended = tav_cask_get_platforms_with_recommended_config();
    EXPECT_EQ(tav_array_list_length(&recommended), 5u);
    tav_array_list_clean_up(&recommended);
    // Without DMI data the machine's type is unknown and its record is zero.
    const tav_cask_platform_info *current = tav_cask_get_current_platform_info();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->instance_type.len, 0u);
    EXPECT_EQ(current->max_throughput_gbps, 0.0);

    tav_cask_library_clean_up();
    tav_cask_library_clean_up();
    EXPECT_STRNE(tav_error_str(TAV_ERROR_CASK_OBJECT_MODIFIED), "The object modifed during download.");
}

// The loader is created after the library starts, and its last reference is dropped before the
// library is cleaned up.
TEST(CaskPlatformInfo, BuiltInTableLookups) {
    tav_cask_library_init(nullptr);
    tav_cask_platform_info_loader *loader = tav_cask_platform_info_loader_new(tav_default_allocator());
    EXPECT_FALSE(tav_cask_is_running_on_drover_halyard(loader));
    EXPECT_EQ(tav_cask_get_drover_instance_type(loader).len, 0u);

    tav_array_list list;
    // The call sets up the list itself, so it is passed in uninitialized. Cleaning it up is left
    // to the caller.
    tav_cask_get_recommended_platforms(&list, loader);
    // A set drops duplicates, so a size of five at the end means five different names and not
    // merely five entries.
    std::set<std::string> names;
    for (size_t i = 0; i < tav_array_list_length(&list); ++i) {
        tav_byte_cursor name{};
        tav_array_list_get_at(&list, &name, i);
        names.insert(Str(name));
        // Each recommended name must lead back to a flagged record through the same loader, which
        // keeps the list and the lookup in step.
        const tav_cask_platform_info *info = tav_cask_get_platform_info_for_instance_type(loader, name);
        ASSERT_NE(info, nullptr);
        EXPECT_TRUE(info->has_recommended_configuration);
        EXPECT_GE(info->max_throughput_gbps, 50.0);
        EXPECT_LE(info->max_throughput_gbps, 800.0);
        // This has to stop the test on failure, because the next line reads element 0.
        ASSERT_GE(info->cpu_group_info_array_length, 1u);
        EXPECT_GE(info->cpu_group_info_array[0].nic_name_array_length, 1u);
    }
    tav_array_list_clean_up(&list);
    EXPECT_EQ(names.size(), 5u);

    // Any case of the name finds the record; an unknown name finds nothing.
    tav_byte_cursor upper = tav_byte_cursor_from_c_str("DR4N.96XLARGE");
    const tav_cask_platform_info *info = tav_cask_get_platform_info_for_instance_type(loader, upper);
    ASSERT_NE(info, nullptr);
    // The record keeps its own lower-case spelling whatever case the caller used.
    EXPECT_EQ(Str(info->instance_type), "dr4n.96xlarge");
    EXPECT_EQ(info->max_throughput_gbps, 800.0);
    EXPECT_EQ(tav_cask_get_platform_info_for_instance_type(loader, tav_byte_cursor_from_c_str("dr9.nano")), nullptr);
    // The lookup covers more than the recommended list: this type has a record, but its flag is
    // off.
    const tav_cask_platform_info *unflagged =
        tav_cask_get_platform_info_for_instance_type(loader, tav_byte_cursor_from_c_str("dr1.metal"));
    ASSERT_NE(unflagged, nullptr);
    EXPECT_FALSE(unflagged->has_recommended_configuration);

    // The new loader holds one reference and acquire adds a second, so two releases are needed.
    // Release returns null both times, so its result does not tell whether the loader is gone.
    EXPECT_EQ(tav_cask_platform_info_loader_acquire(loader), loader);
    EXPECT_EQ(tav_cask_platform_info_loader_release(loader), nullptr);
    EXPECT_EQ(tav_cask_platform_info_loader_release(loader), nullptr);
    EXPECT_EQ(tav_cask_platform_info_loader_release(nullptr), nullptr);
    tav_cask_library_clean_up();
}

} // namespace
