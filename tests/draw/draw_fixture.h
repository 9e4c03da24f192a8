// The draw and text layers on the GPU layer's null backend: everything but
// the pixels, without a display.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "draw/draw.h"
#include "draw/gfx.h"
#include "draw/text.h"

struct NullDrawFixture : ::testing::Test {
    void SetUp() override
    {
        GfxDesc desc = {};
        desc.backend = GfxBackend_Null;
        ASSERT_TRUE(gfx_setup(&desc));
        ASSERT_TRUE(draw_init());
        draw_begin_frame();
    }

    void TearDown() override
    {
        draw_shutdown();
        gfx_shutdown();
    }

    // The frame's instances in order, copied out of the chunks.
    static std::vector<DrawInstance> instances()
    {
        std::vector<DrawInstance> out;
        I64 left = g_draw.instance_count;
        for (DrawChunk *c = g_draw.first_chunk; c && left > 0; c = c->next) {
            for (I64 i = 0; i < DRAW_CHUNK_INSTANCES && left > 0; i += 1, left -= 1) {
                out.push_back(c->instances[i]);
            }
        }
        return out;
    }
};

// The text layer with the embedded font on top.
struct NullTextFixture : NullDrawFixture {
    void SetUp() override
    {
        NullDrawFixture::SetUp();
        text_init();
        ASSERT_TRUE(text_ready());
    }

    void TearDown() override
    {
        text_shutdown();
        NullDrawFixture::TearDown();
    }
};

inline S8 s8_std(const std::string &s)
{
    return S8{(const U8 *)s.data(), (I64)s.size()};
}
