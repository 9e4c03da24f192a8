// The text reports open recordings without laying out their rows: every
// report of a recording opened so is byte for byte the report of the same
// recording opened and laid out.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>

#include "model/build_diff.h"
#include "model/build_summary.h"
#include "model/chrome_trace.h"
#include "model/crafted_builds.h"
#include "model/file_report.h"
#include "model/recording_fixture.h"

namespace {

using fixture::string_of;

bool append_bytes(void *context, S8 bytes)
{
    ((std::string *)context)->append((const char *)bytes.ptr, (size_t)bytes.count);
    return true;
}

// Every report of `c`, one after the other, with `other` as the new build of
// the diff.
std::string all_reports(Capture *c, Capture *other)
{
    Arena arena = {};
    arena_setup(&arena);
    std::string out;
    BuildSummary s;
    BuildSummary s_other;
    EXPECT_TRUE(build_summary_compute(&arena, c, 0, &s));
    EXPECT_TRUE(build_summary_compute(&arena, other, 0, &s_other));
    S8List list = {};
    build_summary_text(&list, &arena, c, &s);
    build_summary_json(&list, &arena, c, &s);
    file_report_text(&list, &arena, c, s.top);
    file_report_json(&list, &arena, c, s.top);
    BuildDiff d;
    build_diff_compute(&arena, c, &s, other, &s_other, &d);
    build_diff_text(&list, &arena, c, other, &d, s8("old"), s8("new"));
    out += string_of(s8_list_join(&arena, list, S8Join{}));
    EXPECT_TRUE(chrome_trace_write(c, S8Sink{append_bytes, &out}));
    arena_release(&arena);
    return out;
}

TEST(ReadWithoutLayout, ReportsAreTheSameAsOfALaidOutRecording)
{
    Capture texts;
    capture_init(&texts);
    SyntheticBuild b;
    synthetic_build_generate(&b, &texts, 20000, 3);
    std::string path = "/tmp/tnw-no-layout-" + std::to_string(getpid()) + ".tnw";
    S8 p = fixture::s8_of(path);
    ASSERT_EQ(crafted_write(p, &texts, b.events), 0);
    capture_release(&texts);

    Capture laid_out[2];
    Capture plain;
    for (Capture &c : laid_out) {
        ASSERT_EQ(recording_read(p, &c), 0);
    }
    ASSERT_EQ(recording_read(p, &plain, nullptr, nullptr, RecordingRead_NoLayout), 0);
    unlink(path.c_str());
    EXPECT_GT(laid_out[0].row_count, 0u);
    EXPECT_EQ(plain.row_count, 0u); // not laid out
    EXPECT_EQ(plain.process_count, laid_out[0].process_count);
    std::string reports = all_reports(&laid_out[0], &laid_out[1]);
    EXPECT_GT(reports.size(), 10000u);
    EXPECT_TRUE(all_reports(&plain, &laid_out[1]) == reports);
    capture_release(&plain);
    capture_release(&laid_out[0]);
    capture_release(&laid_out[1]);
}

} // namespace
