// bench-deps: tav-c-common
// Insert and lookup of 1M string keys: the runtime hash table beside std::unordered_map.
#include <tav/common/hash_table.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// Times filling and probing a tav_hash_table and a std::unordered_map with the same generated
// strings. The strings are built once, in function-local statics, and both containers hold
// pointers into them, so string copying stays out of the timed loops. The insert pair builds and
// tears down a whole table per iteration, while the lookup pair fills one table before the loop
// and then probes it in shuffled order.
constexpr size_t kKeyCount = 1000000;

const std::vector<std::string> &Keys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        k.reserve(kKeyCount);
        std::mt19937_64 rng(42);
        // The longest key, for index 999999, is 4 + 6 + 1 + 16 = 27 characters plus the
        // terminator, so 48 bytes are enough.
        char text[48];
        for (size_t i = 0; i < kKeyCount; ++i) {
            // The index keeps the keys distinct whatever the generator returns, and the fixed seed
            // repeats them from run to run.
            std::snprintf(text, sizeof(text), "key-%zu-%016llx", i, static_cast<unsigned long long>(rng()));
            k.emplace_back(text);
        }
        return k;
    }();
    return keys;
}

const std::vector<std::string> &ShuffledKeys() {
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k = Keys();
        // These strings are copies with their own buffers, so a probe's pointer differs from the
        // stored one and a match has to come from comparing text.
        std::shuffle(k.begin(), k.end(), std::mt19937_64(7));
        return k;
    }();
    return keys;
}

void FillTav(tav_hash_table *table) {
    tav_hash_table_init(
        table, tav_default_allocator(), 0, tav_hash_c_string, tav_hash_callback_c_str_eq, nullptr, nullptr);
    // The pointers put here stay valid because the static vector behind Keys() is not changed once
    // built.
    for (const std::string &key : Keys()) {
        tav_hash_table_put(table, key.c_str(), const_cast<char *>(key.c_str()), nullptr);
    }
}

void BM_TavHashTable_Insert(benchmark::State &state) {
    // Builds the strings before the loop, or the first iteration would be charged for generating
    // them.
    Keys();
    for (auto _ : state) {
        tav_hash_table table;
        FillTav(&table);
        benchmark::DoNotOptimize(tav_hash_table_get_entry_count(&table));
        tav_hash_table_clean_up(&table);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeyCount));
}

void BM_StdUnorderedMap_Insert(benchmark::State &state) {
    Keys();
    for (auto _ : state) {
        std::unordered_map<std::string_view, const char *> map;
        for (const std::string &key : Keys()) {
            map[key] = key.c_str();
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeyCount));
}

void BM_TavHashTable_Lookup(benchmark::State &state) {
    tav_hash_table table;
    FillTav(&table);
    const auto &probes = ShuffledKeys();
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string &key : probes) {
            tav_hash_element *elem = nullptr;
            tav_hash_table_find(&table, key.c_str(), &elem);
            // The probes are a permutation of the stored keys, so found reaches 1000000 per
            // iteration.
            found += elem != nullptr;
        }
        benchmark::DoNotOptimize(found);
    }
    tav_hash_table_clean_up(&table);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeyCount));
}

void BM_StdUnorderedMap_Lookup(benchmark::State &state) {
    std::unordered_map<std::string_view, const char *> map;
    for (const std::string &key : Keys()) {
        map[key] = key.c_str();
    }
    const auto &probes = ShuffledKeys();
    for (auto _ : state) {
        size_t found = 0;
        for (const std::string &key : probes) {
            found += map.find(key) != map.end();
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kKeyCount));
}

BENCHMARK(BM_TavHashTable_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMap_Insert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TavHashTable_Lookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdUnorderedMap_Lookup)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
