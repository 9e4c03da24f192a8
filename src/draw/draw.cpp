// Instances, the clip stack and the frame's one draw call.
#include "draw/draw.h"

#include <string.h>

// Queues rounded boxes as instances while a frame is built, then uploads and draws them together.
// Callers run draw_begin_frame, push shapes and clips, and end with draw_flush; instances keep
// push order, so later ones paint over earlier ones. Each slot comes from draw_instance_slot,
// which extends a linked list of arena chunks that draw_flush later copies, chunk by chunk, into
// one stream buffer. g_draw holds the GPU handles, the chunk list and the clip stack, so draw_init
// must have run before anything is drawn.
DrawState g_draw;

namespace {

// The shader math: the destination rectangle grown by the anti-aliasing band
// and cut to the clip rectangle is the quad, so every instance is clipped
// exactly without a scissor; the pixel stage evaluates a rounded-box distance.
const char draw_vertex_glsl[] = R"(#version 330 core
uniform vec4 window_size; // logical width, logical height, DPI scale, 0
in vec2 quad_pos;
in vec4 inst_dst;
in vec4 inst_src;
in vec4 inst_clip;
in vec4 inst_color;
in vec4 inst_corner_radii;
in float inst_border_thickness;
in float inst_tex_weight;
in float inst_edge_softness;
out vec2 v_pos;
out vec2 v_center;
out vec2 v_half_size;
out vec4 v_radii;
out vec4 v_color;
out vec2 v_uv;
out float v_tex_weight;
out float v_border_thickness;
out float v_edge_softness;
void main()
{
    float softness = max(0.5 / window_size.z, inst_edge_softness);
    float e = softness + 1.0;
    vec2 p0 = max(inst_dst.xy - e, inst_clip.xy);
    vec2 p1 = max(min(inst_dst.zw + e, inst_clip.zw), p0);
    vec2 pos = mix(p0, p1, quad_pos);
    v_pos = pos;
    v_center = (inst_dst.xy + inst_dst.zw) * 0.5;
    v_half_size = (inst_dst.zw - inst_dst.xy) * 0.5;
    v_radii = inst_corner_radii;
    v_color = inst_color;
    v_tex_weight = inst_tex_weight;
    v_border_thickness = inst_border_thickness;
    v_edge_softness = softness;
    v_uv = mix(inst_src.xy, inst_src.zw,
               (pos - inst_dst.xy) / max(inst_dst.zw - inst_dst.xy, vec2(1e-6)));
    gl_Position = vec4(pos.x / window_size.x * 2.0 - 1.0, 1.0 - pos.y / window_size.y * 2.0,
                       0.0, 1.0);
}
)";

// Coverage comes from a signed distance that is negative inside the box. For a 100 by 40 box with
// radius 8, the centre gives q = (-42, -12) and a distance of -12 - 8 = -20, while the middle of
// the right edge gives q = (8, -12) and 0, where smoothstep yields half coverage. A border
// subtracts the coverage of a box shrunk by the thickness, which leaves the ring.
const char draw_fragment_glsl[] = R"(#version 330 core
uniform sampler2D tex;
in vec2 v_pos;
in vec2 v_center;
in vec2 v_half_size;
in vec4 v_radii;
in vec4 v_color;
in vec2 v_uv;
in float v_tex_weight;
in float v_border_thickness;
in float v_edge_softness;
out vec4 frag_color;
// y grows downwards: x, y, z, w are the top-left, top-right, bottom-right and
// bottom-left radii.
float sdRoundedBox(vec2 p, vec2 half_size, vec4 radii)
{
    float r = p.x > 0.0 ? (p.y > 0.0 ? radii.z : radii.y) : (p.y > 0.0 ? radii.w : radii.x);
    vec2 q = abs(p) - half_size + r;
    return min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - r;
}
void main()
{
    float s = v_edge_softness;
    vec2 p = v_pos - v_center;
    float alpha = 1.0 - smoothstep(-s, s, sdRoundedBox(p, v_half_size, v_radii));
    if (v_border_thickness > 0.0) {
        float inner = sdRoundedBox(p, v_half_size - v_border_thickness,
                                   max(v_radii - v_border_thickness, vec4(0.0)));
        alpha -= 1.0 - smoothstep(-s, s, inner);
    }
    alpha *= mix(1.0, texture(tex, v_uv).r, v_tex_weight);
    frag_color = vec4(v_color.rgb, v_color.a * alpha);
}
)";

// The same math in HLSL for shader model 4 (Direct3D 11): attribute i is
// TEXCOORDi; the varyings keep the GLSL stage's order.
// What the vertex stage hands the pixel stage, in both stages' structures.
#define DRAW_HLSL_VARYINGS \
    "    float2 v_pos : TEXCOORD0;\n" \
    "    float2 v_center : TEXCOORD1;\n" \
    "    float2 v_half_size : TEXCOORD2;\n" \
    "    float4 v_radii : TEXCOORD3;\n" \
    "    float4 v_color : TEXCOORD4;\n" \
    "    float2 v_uv : TEXCOORD5;\n" \
    "    float v_tex_weight : TEXCOORD6;\n" \
    "    float v_border_thickness : TEXCOORD7;\n" \
    "    float v_edge_softness : TEXCOORD8;\n"

// The raw string is interrupted so that the shared varyings macro can be pasted in. SV_Position
// must stay after the varyings: the pixel stage's input leaves it out, and putting it first would
// shift the registers of the fields that both stages have to agree on.
const char draw_vertex_hlsl[] = R"(
cbuffer vs_params : register(b0) {
    float4 _13_window_size; // logical width, logical height, DPI scale, 0
};
struct VsIn {
    float2 quad_pos : TEXCOORD0;
    float4 inst_dst : TEXCOORD1;
    float4 inst_src : TEXCOORD2;
    float4 inst_clip : TEXCOORD3;
    float4 inst_color : TEXCOORD4;
    float4 inst_corner_radii : TEXCOORD5;
    float inst_border_thickness : TEXCOORD6;
    float inst_tex_weight : TEXCOORD7;
    float inst_edge_softness : TEXCOORD8;
};
struct VsOut {
)" DRAW_HLSL_VARYINGS R"(    float4 position : SV_Position;
};
VsOut main(VsIn i)
{
    VsOut o;
    float softness = max(0.5 / _13_window_size.z, i.inst_edge_softness);
    float e = softness + 1.0;
    float2 p0 = max(i.inst_dst.xy - e, i.inst_clip.xy);
    float2 p1 = max(min(i.inst_dst.zw + e, i.inst_clip.zw), p0);
    float2 pos = lerp(p0, p1, i.quad_pos);
    o.v_pos = pos;
    o.v_center = (i.inst_dst.xy + i.inst_dst.zw) * 0.5;
    o.v_half_size = (i.inst_dst.zw - i.inst_dst.xy) * 0.5;
    o.v_radii = i.inst_corner_radii;
    o.v_color = i.inst_color;
    o.v_tex_weight = i.inst_tex_weight;
    o.v_border_thickness = i.inst_border_thickness;
    o.v_edge_softness = softness;
    o.v_uv = lerp(i.inst_src.xy, i.inst_src.zw,
                  (pos - i.inst_dst.xy) / max(i.inst_dst.zw - i.inst_dst.xy, float2(1e-6, 1e-6)));
    o.position = float4(pos.x / _13_window_size.x * 2.0 - 1.0,
                        1.0 - pos.y / _13_window_size.y * 2.0, 0.0, 1.0);
    return o;
}
)";

// Both macros write to their first argument and open their own scope, so arguments must not use
// the inner names rs, hs, r, q, outside or t. The backslashes sit in a raw string and therefore
// reach the HLSL preprocessor. SMOOTHSTEP divides by 2 * s, which is above zero because the vertex
// stage never passes a softness below 0.5 / DPI scale. The coverage line is mix written out:
// weight 0 gives 1, weight 1 gives the texture's red value.
const char draw_fragment_hlsl[] = R"(
Texture2D<float4> tex : register(t0);
SamplerState smp : register(s0);
struct PsIn {
)" DRAW_HLSL_VARYINGS R"(};
// sdRoundedBox as a macro, smoothstep spelled out and the square root as a
// power: the shader compiler wine has (vkd3d's) knows no user function
// calls, no conditional operator, no smoothstep and no sqrt.
#define SD_ROUNDED_BOX(d, p, half_size, radii)                                  \
    {                                                                           \
        float4 rs = (radii);                                                    \
        float2 hs = (half_size);                                                \
        float r = rs.x;                                                         \
        if (p.x > 0.0) {                                                        \
            r = rs.y;                                                           \
            if (p.y > 0.0) {                                                    \
                r = rs.z;                                                       \
            }                                                                   \
        } else {                                                                \
            if (p.y > 0.0) {                                                    \
                r = rs.w;                                                       \
            }                                                                   \
        }                                                                       \
        float2 q = abs(p) - hs + r;                                             \
        float2 outside = max(q, float2(0.0, 0.0));                              \
        d = min(max(q.x, q.y), 0.0) + pow(dot(outside, outside), 0.5) - r;      \
    }
#define SMOOTHSTEP(result, e0, e1, x)                                           \
    {                                                                           \
        float t = saturate(((x) - (e0)) / ((e1) - (e0)));                       \
        result = t * t * (3.0 - 2.0 * t);                                       \
    }
float4 main(PsIn i) : SV_Target0
{
    float s = i.v_edge_softness;
    float2 p = i.v_pos - i.v_center;
    float d = 0.0;
    SD_ROUNDED_BOX(d, p, i.v_half_size, i.v_radii)
    float step_outer = 0.0;
    SMOOTHSTEP(step_outer, -s, s, d)
    float alpha = 1.0 - step_outer;
    if (i.v_border_thickness > 0.0) {
        float inner = 0.0;
        SD_ROUNDED_BOX(inner, p, i.v_half_size - i.v_border_thickness,
                       max(i.v_radii - i.v_border_thickness, float4(0.0, 0.0, 0.0, 0.0)))
        float step_inner = 0.0;
        SMOOTHSTEP(step_inner, -s, s, inner)
        alpha -= 1.0 - step_inner;
    }
    float coverage = tex.Sample(smp, i.v_uv).r;
    alpha *= 1.0 + (coverage - 1.0) * i.v_tex_weight;
    return float4(i.v_color.rgb, i.v_color.a * alpha);
}
)";

// True when the rectangle widened by `margin` lies entirely outside the clip.
bool draw_culled(F32 x, F32 y, F32 w, F32 h, F32 margin)
{
    // The comparisons are strict, so a widened rectangle that just touches the clip is kept: x =
    // 0, w = 10 and margin 2 against a clip starting at 12 is not culled.
    const DrawClip *c = &g_draw.clip;
    return x + w + margin < c->x || x - margin > c->x + c->width || y + h + margin < c->y ||
           y - margin > c->y + c->height;
}

// Limits the radius to half the shorter side, since larger corners would overlap, and raises
// negative values to 0. A 100 by 20 box asking for radius 16 gets 10.
F32 draw_clamped_radius(F32 radius, F32 w, F32 h)
{
    F32 half = (w < h ? w : h) * 0.5f;
    F32 r = radius < half ? radius : half;
    return r > 0 ? r : 0;
}

// The next slot of the frame, not cleared.
DrawInstance *draw_instance_slot(void)
{
    // Index 0 means that there is no chunk yet or that the last one is full: instance 255 takes
    // the final slot of the first chunk, and instance 256 wraps to 0 and opens the second.
    I64 index = g_draw.instance_count % DRAW_CHUNK_INSTANCES;
    if (index == 0) {
        DrawChunk *chunk = (DrawChunk *)arena_push(&g_draw.arena, (I64)sizeof(DrawChunk), 8);
        // draw_flush follows this link, so it has to be set even for a chunk that stays the last.
        chunk->next = nullptr;
        if (g_draw.last_chunk) {
            g_draw.last_chunk->next = chunk;
        } else {
            g_draw.first_chunk = chunk;
        }
        g_draw.last_chunk = chunk;
    }
    // A non-zero index relies on an earlier call having set last_chunk, which is why the count and
    // the chunk pointers must be reset together.
    AssertMessage(g_draw.last_chunk, "chunk");
    g_draw.instance_count += 1;
    return &g_draw.last_chunk->instances[index];
}

// Rectangles and rings: the whole instance is written once.
void draw_instance_box(F32 x, F32 y, F32 w, F32 h, F32 radius, F32 thickness, F32 softness,
                       const F32 color[4])
{
    // One clamped value serves all four corners; shapes with differing radii have to fill a slot
    // from draw_instance_push themselves.
    F32 r = draw_clamped_radius(radius, w, h);
    // The clip is copied into the instance as corners, so later pushes and pops do not affect
    // boxes already queued. The texture weight is 0, which makes the empty source rectangle
    // irrelevant.
    const DrawClip *c = &g_draw.clip;
    *draw_instance_slot() = DrawInstance{
        {x, y, x + w, y + h},
        {0, 0, 0, 0},
        {c->x, c->y, c->x + c->width, c->y + c->height},
        {color[0], color[1], color[2], color[3]},
        {r, r, r, r},
        thickness,
        0,
        softness,
        0,
    };
}

} // namespace

// ---- Set-up ---------------------------------------------------------------------------------

bool draw_init(void)
{
    // The text layer may have made its atlas already and bound it.
    GfxImage frame_image = g_draw.frame_image;
    memset((void *)&g_draw, 0, sizeof(g_draw));
    g_draw.frame_image = frame_image;
    arena_setup(&g_draw.arena);
    // Entry 0 is the base clip and is never popped. Its origin is 0, so a first push of x = -10
    // with width 50 becomes x = 0 with width 40; its far edges are large enough to leave ordinary
    // window coordinates uncut.
    g_draw.scissor_stack[0] = DrawClip{0, 0, 999999, 999999};
    g_draw.clip = g_draw.scissor_stack[0];

    GfxShaderDesc shader = {};
    // With the null backend neither branch runs and both sources stay null.
    if (gfx_query_backend() == GfxBackend_GL33) {
        shader.vertex_source = draw_vertex_glsl;
        shader.fragment_source = draw_fragment_glsl;
    } else if (gfx_query_backend() == GfxBackend_D3D11) {
        shader.vertex_source = draw_vertex_hlsl;
        shader.fragment_source = draw_fragment_hlsl;
    }
    // The position in this list is the attribute's index: it must agree with pipeline.attrs below
    // and with the TEXCOORD number in the HLSL vertex input.
    const char *const names[] = {"quad_pos",         "inst_dst",          "inst_src",
                                 "inst_clip",        "inst_color",        "inst_corner_radii",
                                 "inst_border_thickness", "inst_tex_weight", "inst_edge_softness"};
    for (I32 i = 0; i < ArrayCount(names); i += 1) {
        shader.attr_names[i] = names[i];
    }
    shader.attr_count = (I32)ArrayCount(names);
    shader.uniform_name = "window_size";
    shader.texture_name = "tex";
    shader.label = "ui_shader";
    g_draw.shader = gfx_make_shader(&shader);

    // Corners in strip order: top-left, top-right, bottom-left, bottom-right, which makes two
    // triangles sharing the diagonal. The vertex stage uses them as blend factors between the
    // quad's two clipped corners.
    static const F32 quad[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    GfxBufferDesc quad_desc = {};
    quad_desc.size = sizeof(quad);
    quad_desc.usage = GfxUsage_Immutable;
    quad_desc.data = quad;
    quad_desc.label = "ui quad vertices";
    g_draw.quad_vbuf = gfx_make_buffer(&quad_desc);

    GfxPipelineDesc pipeline = {};
    pipeline.shader = g_draw.shader;
    // Buffer 0 holds two floats per corner and is stepped per vertex; buffer 1 holds one
    // DrawInstance and is stepped per instance, so all four corners see the same box.
    pipeline.layouts[0] = GfxVertexLayout{8, 0};
    pipeline.layouts[1] = GfxVertexLayout{(I32)sizeof(DrawInstance), 1};
    pipeline.attrs[0] = GfxVertexAttr{0, GfxVertexFormat_Float2, 0};
    // The five four-float arrays of DrawInstance lie at offsets 0, 16, 32, 48 and 64, in the order
    // of the struct. Moving a field there means changing these offsets too.
    for (I32 i = 0; i < 5; i += 1) {
        pipeline.attrs[1 + i] = GfxVertexAttr{1, GfxVertexFormat_Float4, 16 * i};
    }
    // The three single floats follow at 80, 84 and 88. The last four bytes of the 96, the fill
    // field, are not fed to the shader.
    for (I32 i = 0; i < 3; i += 1) {
        pipeline.attrs[6 + i] = GfxVertexAttr{1, GfxVertexFormat_Float, 80 + 4 * i};
    }
    pipeline.attr_count = 9;
    pipeline.primitive = GfxPrimitive_TriangleStrip;
    pipeline.alpha_blend = 1;
    pipeline.label = "ui pipeline";
    g_draw.pipeline = gfx_make_pipeline(&pipeline);

    // A single full-coverage texel to bind when there is no live frame image, because
    // gfx_apply_bindings insists on a live image even if no instance samples it.
    static const U8 white = 255;
    GfxImageDesc image = {};
    image.width = 1;
    image.height = 1;
    image.usage = GfxUsage_Immutable;
    image.data = &white;
    image.label = "ui white texture";
    g_draw.white_image = gfx_make_image(&image);

    GfxSamplerDesc sampler = {};
    sampler.min_filter = GfxFilter_Linear;
    sampler.mag_filter = GfxFilter_Linear;
    sampler.label = "ui sampler";
    g_draw.sampler = gfx_make_sampler(&sampler);

    // The instance buffer is not part of this test, as draw_flush makes it on first use. After a
    // failure the objects that were made stay in g_draw, where draw_shutdown can release them.
    return g_draw.shader.id && g_draw.quad_vbuf.id && g_draw.pipeline.id &&
           g_draw.white_image.id && g_draw.sampler.id;
}

void draw_shutdown(void)
{
    // Handles that were never made are 0 and the destroy calls ignore them, so this also works
    // after a failed draw_init or when nothing was ever flushed. The frame image is only
    // forgotten, not destroyed, since this layer did not make it.
    gfx_destroy_sampler(g_draw.sampler);
    gfx_destroy_image(g_draw.white_image);
    gfx_destroy_buffer(g_draw.inst_vbuf);
    gfx_destroy_buffer(g_draw.quad_vbuf);
    gfx_destroy_pipeline(g_draw.pipeline);
    gfx_destroy_shader(g_draw.shader);
    arena_release(&g_draw.arena);
    memset((void *)&g_draw, 0, sizeof(g_draw));
}

void draw_begin_frame(void)
{
    // Clearing the arena ends the life of the previous frame's chunks, so instance pointers must
    // not be kept across frames. The clip stack is not reset here, so pushes and pops have to
    // balance within the frame. The instance buffer keeps its capacity.
    arena_clear(&g_draw.arena);
    g_draw.first_chunk = nullptr;
    g_draw.last_chunk = nullptr;
    g_draw.instance_count = 0;
}

// ---- Instances ------------------------------------------------------------------------------

DrawInstance *draw_instance_push(void)
{
    // The slot already counts towards the frame and is not culled. The caller must fill inst_clip,
    // for example from draw_clip_corners: a clip left at zero collapses the quad to nothing in the
    // vertex stage.
    DrawInstance *inst = draw_instance_slot();
    memset((void *)inst, 0, sizeof(*inst));
    return inst;
}

void draw_rect(F32 x, F32 y, F32 w, F32 h, F32 radius, F32 softness, const F32 color[4])
{
    // The margin has to cover the shader's own growth, which is the softness, or 0.5 / DPI scale
    // if that is larger, plus 1. At scale 1 a hard edge grows by 1.5, within the 2 allowed here.
    if (w <= 0 || h <= 0 || color[3] <= 0 || draw_culled(x, y, w, h, softness + 2)) {
        return;
    }
    draw_instance_box(x, y, w, h, radius, 0, softness, color);
}

void draw_border(F32 x, F32 y, F32 w, F32 h, F32 radius, F32 thickness, const F32 color[4])
{
    // The thickness test also protects the meaning of the field: a value of 0 would reach the
    // shader as a filled box and cover the content instead of framing it.
    if (thickness < 1 || color[3] <= 0 || w <= 0 || h <= 0 || draw_culled(x, y, w, h, 2)) {
        return;
    }
    draw_instance_box(x, y, w, h, radius, thickness, 0, color);
}

// ---- Clip stack -----------------------------------------------------------------------------

void draw_clip_corners(F32 out[4])
{
    out[0] = g_draw.clip.x;
    out[1] = g_draw.clip.y;
    out[2] = g_draw.clip.x + g_draw.clip.width;
    out[3] = g_draw.clip.y + g_draw.clip.height;
}

void draw_push_clip(F32 x, F32 y, F32 w, F32 h)
{
    // A negative size is turned into the same area with a positive one: x = 50 with w = -20
    // becomes x = 30 with w = 20. The intersection below expects ordered edges.
    if (w < 0) {
        x += w;
        w = -w;
    }
    if (h < 0) {
        y += h;
        h = -h;
    }
    const DrawClip *c = &g_draw.clip;
    // The new clip is cut to the current one, so nesting can only shrink it. With a current clip
    // of 0 to 100, pushing x = 80 and width 50 leaves 80 to 100.
    F32 x0 = x > c->x ? x : c->x;
    F32 y0 = y > c->y ? y : c->y;
    F32 x1 = x + w < c->x + c->width ? x + w : c->x + c->width;
    F32 y1 = y + h < c->y + c->height ? y + h : c->y + c->height;
    // Areas that do not meet give a size of 0 instead of a negative one: pushing x = 150 against a
    // clip ending at 100 yields x = 150, width 0.
    DrawClip next = DrawClip{x0, y0, (x1 > x0 ? x1 : x0) - x0, (y1 > y0 ? y1 : y0) - y0};
    // The depth is counted even when there is no room to store the clip, so that each push still
    // pairs with one pop. With the base in entry 0, 99 nested clips fit; deeper pushes leave the
    // current clip as it is.
    g_draw.scissor_top += 1;
    if (g_draw.scissor_top < DRAW_CLIP_STACK_SIZE) {
        g_draw.scissor_stack[g_draw.scissor_top] = next;
        g_draw.clip = next;
    }
}

void draw_pop_clip(void)
{
    AssertMessage(g_draw.scissor_top > 0, "scissor_top > 0");
    // The depth before the pop decides. From 100 it falls to 99, the last stored entry, which is
    // already current; from 101 it would index entry 100, past the end of the array.
    I32 old = g_draw.scissor_top;
    g_draw.scissor_top -= 1;
    // Pushes beyond the stack's room changed nothing, so their pops restore nothing.
    if (old <= DRAW_CLIP_STACK_SIZE) {
        g_draw.clip = g_draw.scissor_stack[g_draw.scissor_top];
    }
}

// ---- The frame's draw -----------------------------------------------------------------------

void draw_set_texture(GfxImage image)
{
    // One image serves the whole frame, so the last call before draw_flush decides what every
    // textured instance samples.
    g_draw.frame_image = image;
}

void draw_flush(F32 logical_width, F32 logical_height, F32 dpi_scale)
{
    I64 count = g_draw.instance_count;
    if (count == 0) {
        return;
    }
    // Growing to twice the need keeps slowly rising counts from remaking the buffer each frame:
    // 300 instances at first use give room for 600, or 57600 bytes. The old contents need no
    // copying, as the whole frame is uploaded below. The zero handle of the first use is ignored
    // by the destroy call.
    if (count > g_draw.inst_capacity) {
        gfx_destroy_buffer(g_draw.inst_vbuf);
        g_draw.inst_capacity = count * 2;
        GfxBufferDesc desc = {};
        desc.size = g_draw.inst_capacity * (I64)sizeof(DrawInstance);
        desc.usage = GfxUsage_Stream;
        desc.label = "ui instances";
        g_draw.inst_vbuf = gfx_make_buffer(&desc);
        g_draw.buffer_grows += 1;
        if (!g_draw.inst_vbuf.id) {
            // The device refused the memory: draw nothing this frame and try
            // again at the next one.
            g_draw.inst_capacity = 0;
            return;
        }
    }
    I64 offset = 0;
    I64 remaining = count;
    // The chunks end up back to back, because multiples of 96 bytes need no alignment padding. For
    // 300 instances the appends carry 256 and then 44.
    for (DrawChunk *chunk = g_draw.first_chunk; chunk && remaining > 0; chunk = chunk->next) {
        I64 n = remaining < DRAW_CHUNK_INSTANCES ? remaining : DRAW_CHUNK_INSTANCES;
        I64 at = gfx_append_buffer(g_draw.inst_vbuf, chunk->instances,
                                   n * (I64)sizeof(DrawInstance));
        // The draw needs only the start of the run, which is not 0 if the buffer was already
        // appended to in this gfx frame.
        if (chunk == g_draw.first_chunk) {
            offset = at;
        }
        remaining -= n;
    }
    // An append that does not fit writes nothing and only sets a flag, so the loop itself would
    // not notice.
    AssertMessage(!gfx_query_buffer_overflow(g_draw.inst_vbuf),
                  "!sg_query_buffer_overflow(g_draw.inst_vbuf)");

    // The order is fixed: applying a pipeline discards the bindings, and gfx_draw asserts that
    // both are in place.
    gfx_apply_pipeline(g_draw.pipeline);
    GfxBindings bindings = {};
    bindings.vertex_buffers[0] = g_draw.quad_vbuf;
    bindings.vertex_buffers[1] = g_draw.inst_vbuf;
    bindings.vertex_buffer_offsets[1] = offset;
    // The image may have been destroyed since draw_set_texture, or never set.
    bindings.image = gfx_image_alive(g_draw.frame_image) ? g_draw.frame_image : g_draw.white_image;
    bindings.sampler = g_draw.sampler;
    gfx_apply_bindings(&bindings);
    // These fill window_size in the shader, which divides by the first three, so none may be 0. At
    // DPI scale 2 the narrowest edge softness is 0.25 logical pixels, half a physical one.
    F32 uniforms[4] = {logical_width, logical_height, dpi_scale, 0};
    gfx_apply_uniforms(uniforms, sizeof(uniforms));
    gfx_draw(0, 4, (I32)count);
}

I64 draw_instance_count(void)
{
    // The count is reset by draw_begin_frame, not by draw_flush, so it can still be read after the
    // draw.
    return g_draw.instance_count;
}

I64 draw_buffer_grows(void)
{
    // Counts each attempt to make the instance buffer, including the first one and those that
    // failed, since draw_init.
    return g_draw.buffer_grows;
}
