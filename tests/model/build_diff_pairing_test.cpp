// Pairing the processes of two builds that share a label by the most similar
// command line: the pairs are those of scoring every pair byte by byte and
// taking the best first, for groups of every shape the pairing accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "model/build_diff.h"
#include "model/crafted_builds.h"
#include "model/recording_fixture.h"

namespace {

using fixture::s8_of;

// The rule written plainly: a pair's score is the bytes shared at the
// front, then at the back among those the front left; pairs are taken best
// first, ties by old then new index, each key at most once.
std::vector<U32> reference_pairs(const std::vector<std::string> &olds, const std::vector<std::string> &news)
{
    struct Candidate {
        I64 score;
        U32 o;
        U32 n;
    };
    std::vector<Candidate> candidates;
    for (U32 o = 0; o < olds.size(); o += 1) {
        for (U32 n = 0; n < news.size(); n += 1) {
            const std::string &a = olds[o];
            const std::string &b = news[n];
            size_t most = std::min(a.size(), b.size());
            size_t front = 0;
            while (front < most && a[front] == b[front]) {
                front += 1;
            }
            size_t back = 0;
            while (back < most - front && a[a.size() - 1 - back] == b[b.size() - 1 - back]) {
                back += 1;
            }
            candidates.push_back({(I64)(front + back), o, n});
        }
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate &x, const Candidate &y) {
        return x.score != y.score ? x.score > y.score : x.o != y.o ? x.o < y.o : x.n < y.n;
    });
    std::vector<U32> match(olds.size(), 0);
    std::vector<bool> taken(news.size(), false);
    for (const Candidate &k : candidates) {
        if (!match[k.o] && !taken[k.n]) {
            match[k.o] = k.n + 1;
            taken[k.n] = true;
        }
    }
    return match;
}

std::vector<U32> computed_pairs(Arena *arena, const std::vector<std::string> &olds, const std::vector<std::string> &news)
{
    std::vector<S8> keys;
    for (const std::string &k : olds) {
        keys.push_back(s8_of(k));
    }
    for (const std::string &k : news) {
        keys.push_back(s8_of(k));
    }
    std::vector<U32> match(olds.size() + 1, 0xdead);
    build_diff_pair_similar(arena, keys.data(), (U32)olds.size(), (U32)news.size(), match.data());
    match.pop_back();
    return match;
}

// Keys of `shape`: a small alphabet so that many scores tie, and shared
// parts before and after the part that differs, of lengths that cross the
// eight-byte steps of the comparison.
std::string random_key(std::mt19937_64 &rng, int shape)
{
    static const std::string head = "cc\x1f" "0\x1f" "src\x1f-O2\x1f-DLONG_SHARED_DEFINE=1\x1f";
    static const std::string tail = "\x1f-o\x1f" "obj/shared/output/name.o";
    std::string middle;
    U32 length = (U32)(rng() % 24);
    for (U32 i = 0; i < length; i += 1) {
        middle += "ab/"[rng() % 3];
    }
    switch (shape) {
    case 0: // the middle alone, empty now and then
        return middle;
    case 1: // shared head and tail, cut at random lengths
        return head.substr(0, rng() % (head.size() + 1)) + middle + tail.substr(rng() % (tail.size() + 1));
    default: // one key the start or end of another
        return rng() % 2 ? head + middle : middle + tail;
    }
}

TEST(DiffPairing, PairsAsScoringEveryPairByteByByte)
{
    struct Case {
        const char *name;
        U32 olds;
        U32 news;
        int shape;
    } cases[] = {
        {"one old", 1, 200, 1},
        {"few old", 9, 300, 0},
        {"few new", 300, 9, 2},
        {"both sides sorted", 40, 70, 1},
        {"short keys, many ties", 120, 100, 0},
        {"prefixes of each other", 60, 60, 2},
        {"the largest group", 256, 256, 1},
        {"skewed at the bound", 20, 3276, 1},
    };
    Arena arena = {};
    arena_setup(&arena);
    for (const Case &k : cases) {
        for (U64 seed = 1; seed <= 2; seed += 1) {
            SCOPED_TRACE(std::string(k.name) + " seed " + std::to_string(seed));
            ASSERT_LE((U64)k.olds * k.news, (U64)DIFF_SIMILARITY_PAIRS_MAX);
            std::mt19937_64 rng(seed);
            std::vector<std::string> olds;
            std::vector<std::string> news;
            for (U32 i = 0; i < k.olds; i += 1) {
                olds.push_back(random_key(rng, k.shape));
            }
            for (U32 i = 0; i < k.news; i += 1) {
                // Now and then a key both builds have.
                news.push_back(rng() % 8 == 0 && !olds.empty() ? olds[rng() % olds.size()] : random_key(rng, k.shape));
            }
            std::vector<U32> expected = reference_pairs(olds, news);
            EXPECT_EQ(computed_pairs(&arena, olds, news), expected);
            U32 paired = (U32)std::count_if(expected.begin(), expected.end(), [](U32 m) { return m != 0; });
            EXPECT_EQ(paired, std::min(k.olds, k.news));
        }
    }
    arena_release(&arena);
}

// Two builds of many jobs of a few programs whose command lines differ in
// one option: nothing pairs by the whole key, so every job pairs by
// similarity, each with the job of the same input and output.
TEST(DiffPairing, JobsOfOneProgramPairByTheirOwnInputs)
{
    Capture texts[2];
    Capture c[2];
    BuildSummary s[2];
    Arena arena = {};
    arena_setup(&arena);
    for (int side = 0; side < 2; side += 1) {
        capture_init(&texts[side]);
        SyntheticBuild b;
        crafted_similar_commands(&b, &texts[side], 600, 200, 300, 1 + side);
        crafted_capture(&c[side], &texts[side], b.events);
        ASSERT_TRUE(build_summary_compute(&arena, &c[side], 0, &s[side]));
    }
    BuildDiff d;
    build_diff_compute(&arena, &c[0], &s[0], &c[1], &s[1], &d);
    EXPECT_EQ(d.matched, 601u);
    EXPECT_EQ(d.only_old_count, 0u);
    EXPECT_EQ(d.only_new_count, 0u);
    // Each job of the new build ended at the same time after its start as
    // the old job with its input: no pair differs in duration.
    EXPECT_EQ(d.slower_count, 0u);
    EXPECT_EQ(d.faster_count, 0u);
    for (int side = 0; side < 2; side += 1) {
        capture_release(&c[side]);
        capture_release(&texts[side]);
    }
    arena_release(&arena);
}

} // namespace
