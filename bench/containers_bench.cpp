// HashMap against std::unordered_map on 8-byte process ids, and StringSet
// interning of file paths with repeats.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <stdio.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/base.h"

namespace {

// Every benchmark here works on this many items per iteration and reports items per second. The
// map benchmarks share one list of random ids, and each HashMap case has a std::unordered_map twin
// doing the same work in the same order. Insertion times building and freeing a table, while the
// lookup cases build theirs before the loop. Inputs come from fixed seeds, so runs can be
// compared.
const size_t key_count = 1000000;

const std::vector<U64> &process_ids()
{
    static std::vector<U64> ids = [] {
        // The fixed seed gives the same ids in every run. Duplicates are not filtered out, but a
        // million 64-bit draws contain one with a chance of only about 1 in 37 million.
        std::mt19937_64 rng(42);
        std::vector<U64> v(key_count);
        for (U64 &id : v) {
            id = rng();
        }
        return v;
    }();
    return ids;
}

void BM_HashMapInsert(benchmark::State &state)
{
    const std::vector<U64> &ids = process_ids();
    for (auto _ : state) {
        HashMap hm;
        hm_init(&hm, hm_hash_u64, nullptr, 8, 8);
        // The insertion returns the slot for the value and the caller fills it, so here each value
        // equals its key.
        for (U64 id : ids) {
            *(U64 *)hm_insert(&hm, &id).value = id;
        }
        benchmark::DoNotOptimize(hm.value_count);
        // Freeing is timed here, as it is in the twin, whose map is destroyed at the end of each
        // iteration.
        hm_release(&hm);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ids.size()));
}
BENCHMARK(BM_HashMapInsert)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapInsert(benchmark::State &state)
{
    const std::vector<U64> &ids = process_ids();
    for (auto _ : state) {
        // The map is not told the final size, so growing and rehashing are part of the
        // measurement.
        std::unordered_map<U64, U64> map;
        for (U64 id : ids) {
            map[id] = id;
        }
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ids.size()));
}
BENCHMARK(BM_UnorderedMapInsert)->Unit(benchmark::kMillisecond);

// Looks every key up once, in a different order from insertion, through
// `get` (the generic lookup or the inline one that process-id tables use).
template <typename Get>
void hash_map_lookups(benchmark::State &state, Get get)
{
    const std::vector<U64> &ids = process_ids();
    HashMap hm;
    hm_init(&hm, hm_hash_u64, nullptr, 8, 8);
    for (U64 id : ids) {
        *(U64 *)hm_insert(&hm, &id).value = id;
    }
    // The twin shuffles the same ids with the same seed, so both tables are probed in an identical
    // order.
    std::vector<U64> order = ids;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state) {
        U64 sum = 0;
        for (U64 id : order) {
            // The result is dereferenced unchecked, which holds because `order` is a permutation
            // of the inserted ids. Summing the values keeps the lookups from being optimised away.
            sum += *(U64 *)get(&hm, id);
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ids.size()));
    hm_release(&hm);
}

void BM_HashMapLookup(benchmark::State &state)
{
    // The getter is a template parameter, not a function pointer, so the compiler can inline it
    // and no indirect call is added to the lookup.
    hash_map_lookups(state, [](HashMap *hm, U64 id) { return hm_get(hm, &id); });
}
BENCHMARK(BM_HashMapLookup)->Unit(benchmark::kMillisecond);

void BM_HashMapLookupU64(benchmark::State &state)
{
    hash_map_lookups(state, [](HashMap *hm, U64 id) { return hm_get_u64(hm, id); });
}
BENCHMARK(BM_HashMapLookupU64)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapLookup(benchmark::State &state)
{
    const std::vector<U64> &ids = process_ids();
    std::unordered_map<U64, U64> map;
    for (U64 id : ids) {
        map[id] = id;
    }
    std::vector<U64> order = ids;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    for (auto _ : state) {
        U64 sum = 0;
        for (U64 id : order) {
            sum += map.find(id)->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ids.size()));
}
BENCHMARK(BM_UnorderedMapLookup)->Unit(benchmark::kMillisecond);

// Each value names the next key to look up, so lookups cannot overlap: this
// measures the latency of one lookup rather than the throughput of many.
std::vector<U64> lookup_chain()
{
    std::vector<U64> next(key_count);
    std::vector<U64> cycle(key_count);
    for (size_t i = 0; i < key_count; i += 1) {
        cycle[i] = i;
    }
    // Linking a shuffled list into a ring gives one cycle through all keys, where a plain random
    // permutation could fall into short cycles that stay in cache. With four keys shuffled to 2,
    // 0, 3, 1, next[2] = 0, next[0] = 3, next[3] = 1 and next[1] = 2, so a walk from 0 visits 3,
    // 1, 2 and returns to 0.
    std::shuffle(cycle.begin(), cycle.end(), std::mt19937_64(9));
    for (size_t i = 0; i < key_count; i += 1) {
        next[cycle[i]] = cycle[(i + 1) % key_count];
    }
    return next;
}

void BM_HashMapLookupChained(benchmark::State &state)
{
    const std::vector<U64> &ids = process_ids();
    std::vector<U64> next = lookup_chain();
    HashMap hm;
    hm_init(&hm, hm_hash_u64, nullptr, 8, 8);
    // The stored value is a position in `ids`, not an id, so the walk below needs `ids` to turn it
    // into the next key.
    for (size_t i = 0; i < ids.size(); i += 1) {
        *(U64 *)hm_insert(&hm, &ids[i]).value = next[i];
    }
    // One iteration takes as many steps as the cycle is long, so k is 0 again when the next one
    // starts.
    U64 k = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < ids.size(); i += 1) {
            k = *(U64 *)hm_get(&hm, &ids[k]);
        }
        benchmark::DoNotOptimize(k);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ids.size()));
    hm_release(&hm);
}
BENCHMARK(BM_HashMapLookupChained)->Unit(benchmark::kMillisecond);

void BM_UnorderedMapLookupChained(benchmark::State &state)
{
    const std::vector<U64> &ids = process_ids();
    std::vector<U64> next = lookup_chain();
    std::unordered_map<U64, U64> map;
    for (size_t i = 0; i < ids.size(); i += 1) {
        map[ids[i]] = next[i];
    }
    U64 k = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < ids.size(); i += 1) {
            // Reading ids[k] also depends on the previous lookup, so its memory access counts
            // towards the latency in both chained benchmarks.
            k = map.find(ids[k])->second;
        }
        benchmark::DoNotOptimize(k);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * ids.size()));
}
BENCHMARK(BM_UnorderedMapLookupChained)->Unit(benchmark::kMillisecond);

// 1M texts: 700k distinct paths, and 300k repeats of them mixed in.
const std::vector<std::string> &path_texts()
{
    static std::vector<std::string> texts = [] {
        std::mt19937 rng(3);
        // Multiplying first keeps the integer division exact: 7,000,000 / 10 = 700,000.
        const size_t distinct = key_count * 7 / 10;
        std::vector<std::string> v;
        v.reserve(key_count);
        char buffer[64];
        for (size_t i = 0; i < distinct; i += 1) {
            // The index i makes each path unique, while i % 97 spreads them over 97 directories: i
            // = 100 gives path/to/module_3/file_100.rs. The longest path has 32 characters, well
            // within the buffer.
            snprintf(buffer, sizeof(buffer), "path/to/module_%zu/file_%zu.rs", i % 97, i);
            v.push_back(buffer);
        }
        while (v.size() < key_count) {
            // Repeats are drawn only from the first 700,000 entries, the originals. After the
            // shuffle a repeat can come before its original.
            v.push_back(v[rng() % distinct]);
        }
        std::shuffle(v.begin(), v.end(), rng);
        return v;
    }();
    return texts;
}

void BM_StringSetIntern(benchmark::State &state)
{
    const std::vector<std::string> &texts = path_texts();
    std::vector<S8> views;
    views.reserve(texts.size());
    for (const std::string &t : texts) {
        // The views borrow the bytes of the static texts, which outlive them, and are built before
        // the loop so that only interning is timed.
        views.push_back(S8{(const U8 *)t.data(), (I64)t.size()});
    }
    for (auto _ : state) {
        // A new arena and set each iteration make the first sight of every path a real insertion;
        // a reused set would measure only hits.
        Arena arena = {};
        arena_setup(&arena);
        StringSet set;
        string_set_init(&set);
        I64 sum = 0;
        for (S8 text : views) {
            sum += string_set_intern(&set, &arena, text);
        }
        benchmark::DoNotOptimize(sum);
        state.counters["distinct"] = (double)string_set_count(&set);
        string_set_release(&set);
        arena_release(&arena);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * texts.size()));
}
BENCHMARK(BM_StringSetIntern)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
