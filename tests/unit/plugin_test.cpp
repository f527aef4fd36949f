// SPDX-License-Identifier: GPL-3.0-or-later
#include "babl_model.h"
#include "gimp_double.h"
#include "plugin.h"
#include "reference_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using gimp_double::host;
using Names = std::vector<std::string>;

struct Result {
    // Starts at a value the count checks reject, so a run that returns nothing stops there before
    // values is read.
    gint count = -1;
    GimpParam *values = nullptr;
};

Result call_run(GimpRunMode mode = GIMP_RUN_NONINTERACTIVE)
{
    GimpParam params[3];
    params[0].type = GIMP_PDB_INT32;
    params[0].data.d_int32 = mode;
    params[1].type = GIMP_PDB_IMAGE;
    params[1].data.d_image = 3;
    params[2].type = GIMP_PDB_DRAWABLE;
    // Taken from the host at call time, so the host must be set up before call_run().
    params[2].data.d_drawable = host().drawable_id;
    Result r;
    PLUG_IN_INFO.run_proc("mean_hue_remap", 3, params, &r.count, &r.values);
    return r;
}

// Names of the calls, with the per-chunk pairs folded into one entry so that
// the order can be compared whatever the number of chunks.
Names call_outline()
{
    Names outline;
    for (const std::string &name : gimp_double::call_names()) {
        if (name == "gimp_progress_update" || name == "gimp_pixel_rgns_process") {
            // back() needs an earlier entry, which the gimp_drawable_get at the start of a run
            // provides. Only neighbours fold: chunk calls split by another call would show as two
            // entries.
            if (outline.back() != "chunk")
                outline.push_back("chunk");
        } else {
            outline.push_back(name);
        }
    }
    return outline;
}

// The calls made, as many times as they are made, whatever their order.
Names sorted(Names names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Fails unless each call of `chain` is made, first after the one before it:
// the orders the plug-in depends on (a handle before its use, a value
// before the call it sizes, the walk before the merge), so that reordering
// calls that are independent of each other breaks no test.
void expect_in_order(const Names &names, const Names &chain)
{
    std::ptrdiff_t previous = -1;
    for (size_t i = 0; i < chain.size(); ++i) {
        const auto at = std::find(names.begin(), names.end(), chain[i]);
        if (at == names.end()) {
            ADD_FAILURE() << chain[i] << " was not called";
            return;
        }
        if (at - names.begin() <= previous)
            ADD_FAILURE() << chain[i] << " was called before " << chain[i - 1];
        previous = at - names.begin();
    }
}

// The handle is the first thing asked for and the last let go.
void expect_handle_around(const Names &names)
{
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "gimp_drawable_get");
    EXPECT_EQ(names.back(), "gimp_drawable_detach");
    EXPECT_EQ(std::count(names.begin(), names.end(), "gimp_drawable_detach"), 1);
}

class Plugin : public ::testing::Test {
protected:
    void SetUp() override { gimp_double::reset(); }
};

TEST_F(Plugin, RegistersOneProcedureWithItsMenuEntry)
{
    EXPECT_EQ(PLUG_IN_INFO.init_proc, nullptr);
    EXPECT_EQ(PLUG_IN_INFO.quit_proc, nullptr);
    PLUG_IN_INFO.query_proc();

    const auto &calls = host().calls;
    // The menu entry can only be given to a procedure already installed.
    ASSERT_EQ(gimp_double::call_names(),
              (Names{"gimp_install_procedure", "gimp_plugin_menu_register"}));
    EXPECT_EQ(calls[0].text, "mean_hue_remap|lumitone|Help|"
                             "lumitone contributors <lumitone@example.org>|"
                             "lumitone contributors <lumitone@example.org>|2000-2004|Mean Hue Remap|"
                             "RGB*, GRAY*, INDEXED*");
    // type, parameters, return values, return-value definitions given
    EXPECT_EQ(calls[0].args, (std::vector<double>{GIMP_PLUGIN, 3, 0, 0}));
    EXPECT_EQ(calls[1].text, "mean_hue_remap|<Image>/Filters/Colors/lumitone");

    struct Param {
        GimpPDBArgType type;
        std::string name, description;
    };
    const Param expected[] = {
        {GIMP_PDB_INT32, "run_mode", "Interactive, non-interactive"},
        {GIMP_PDB_IMAGE, "image", "Input image"},
        {GIMP_PDB_DRAWABLE, "drawable", "Input drawable"},
    };
    ASSERT_EQ(host().installed_params.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(host().installed_params[i].type, expected[i].type);
        EXPECT_EQ(host().installed_params[i].name, expected[i].name);
        EXPECT_EQ(host().installed_params[i].description, expected[i].description);
    }
}

TEST_F(Plugin, ConvertsAnAcceptedDrawableInOrder)
{
    const Result r = call_run(GIMP_RUN_INTERACTIVE);
    const Names names = call_outline();
    EXPECT_EQ(sorted(names),
              sorted({"gimp_drawable_get", "gimp_drawable_is_rgb", "gimp_item_is_group",
                      "gimp_progress_init", "gimp_tile_width", "gimp_tile_cache_ntiles",
                      "gimp_plugin_enable_precision", "gimp_run_procedure",
                      "gimp_destroy_params", "gimp_drawable_mask_bounds",
                      "gimp_drawable_has_alpha", "gimp_pixel_rgn_init", "gimp_pixel_rgn_init",
                      "gimp_pixel_rgns_register", "chunk", "gimp_drawable_flush",
                      "gimp_drawable_merge_shadow", "gimp_drawable_update",
                      "gimp_displays_flush", "gimp_drawable_detach"}));
    expect_handle_around(names);
    // Refused drawables are refused before anything is shown or changed.
    expect_in_order(names, {"gimp_drawable_is_rgb", "gimp_progress_init"});
    expect_in_order(names, {"gimp_item_is_group", "gimp_progress_init"});
    // The tile cache sized from the tile width, before the walk needs it.
    expect_in_order(names, {"gimp_tile_width", "gimp_tile_cache_ntiles", "gimp_pixel_rgns_register"});
    // The drawable's format asked for at its own precision, then let go.
    expect_in_order(names, {"gimp_plugin_enable_precision", "gimp_run_procedure",
                            "gimp_destroy_params", "gimp_pixel_rgn_init"});
    // The walk over the regions its bounds give, then the shadow merged as
    // one undo step, the area updated and, last, the displays.
    expect_in_order(names, {"gimp_drawable_mask_bounds", "gimp_pixel_rgn_init"});
    expect_in_order(names, {"gimp_drawable_has_alpha", "chunk"});
    expect_in_order(names, {"gimp_progress_init", "gimp_pixel_rgn_init", "gimp_pixel_rgns_register",
                            "chunk", "gimp_drawable_flush", "gimp_drawable_merge_shadow",
                            "gimp_drawable_update", "gimp_displays_flush"});
    EXPECT_EQ(gimp_double::calls_named("gimp_progress_init")[0]->text, "Starting conversion ...");
    EXPECT_EQ(gimp_double::calls_named("gimp_run_procedure")[0]->text, "gimp-drawable-get-format");
    EXPECT_EQ(gimp_double::calls_named("gimp_drawable_get")[0]->args[0], host().drawable_id);
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.values[0].type, GIMP_PDB_STATUS);
    EXPECT_EQ(r.values[0].data.d_status, GIMP_PDB_SUCCESS);
}

TEST_F(Plugin, AcceptsGrayAfterAskingRgb)
{
    host().is_rgb = false;
    host().is_gray = true;
    host().bpp = 1;
    const Result r = call_run();
    const Names names = call_outline();
    expect_handle_around(names);
    // Gray is asked only of a drawable that is not RGB, before anything is
    // shown or changed.
    expect_in_order(names, {"gimp_drawable_is_rgb", "gimp_drawable_is_gray", "gimp_progress_init",
                            "chunk", "gimp_drawable_merge_shadow"});
    expect_in_order(names, {"gimp_item_is_group", "gimp_progress_init"});
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.values[0].data.d_status, GIMP_PDB_SUCCESS);
}

TEST_F(Plugin, RefusesAnIndexedDrawableWithoutTouchingIt)
{
    host().is_rgb = false;
    host().is_gray = false;
    host().bpp = 1;
    const Result r = call_run(GIMP_RUN_INTERACTIVE);
    const Names names = gimp_double::call_names();
    EXPECT_EQ(sorted(names), sorted({"gimp_drawable_get", "gimp_drawable_is_rgb",
                                     "gimp_drawable_is_gray", "gimp_drawable_detach"}));
    expect_handle_around(names);
    expect_in_order(names, {"gimp_drawable_is_rgb", "gimp_drawable_is_gray"});
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.values[0].type, GIMP_PDB_STATUS);
    EXPECT_EQ(r.values[0].data.d_status, GIMP_PDB_EXECUTION_ERROR);
}

// The host calls a layer group RGB (or gray) but refuses to merge a shadow
// into it: the call must fail before the pass, not succeed doing nothing.
TEST_F(Plugin, RefusesALayerGroupWithoutTouchingIt)
{
    struct Group {
        bool rgb;
        GimpRunMode mode;
    };
    for (const Group g : {Group{true, GIMP_RUN_INTERACTIVE}, Group{false, GIMP_RUN_NONINTERACTIVE}}) {
        gimp_double::reset();
        host().is_group = true;
        host().is_rgb = g.rgb;
        host().is_gray = !g.rgb;
        host().has_alpha = true;
        host().bpp = g.rgb ? 4 : 2;
        const Result r = call_run(g.mode);
        Names expected{"gimp_drawable_get", "gimp_drawable_is_rgb"};
        if (!g.rgb)
            expected.push_back("gimp_drawable_is_gray");
        expected.insert(expected.end(), {"gimp_item_is_group", "gimp_drawable_detach"});
        const Names names = gimp_double::call_names();
        EXPECT_EQ(sorted(names), sorted(expected)) << "rgb " << g.rgb;
        expect_handle_around(names);
        ASSERT_EQ(r.count, 1);
        EXPECT_EQ(r.values[0].type, GIMP_PDB_STATUS);
        EXPECT_EQ(r.values[0].data.d_status, GIMP_PDB_EXECUTION_ERROR);
    }
}

// The host passes drawable ID -1 on to the plug-in; libgimp then returns no
// handle, which must be refused, not dereferenced.
TEST_F(Plugin, RefusesAMissingDrawable)
{
    host().drawable_exists = false;
    const Result r = call_run(GIMP_RUN_INTERACTIVE);
    // No detach here: there is no handle to give back.
    EXPECT_EQ(gimp_double::call_names(), (Names{"gimp_drawable_get"}));
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.values[0].type, GIMP_PDB_STATUS);
    EXPECT_EQ(r.values[0].data.d_status, GIMP_PDB_EXECUTION_ERROR);
}

TEST_F(Plugin, FlushesDisplaysUnlessNonInteractive)
{
    const struct {
        GimpRunMode mode;
        size_t flushes;
    } cases[] = {
        {GIMP_RUN_INTERACTIVE, 1}, {GIMP_RUN_NONINTERACTIVE, 0}, {GIMP_RUN_WITH_LAST_VALS, 1}};
    for (const auto &c : cases) {
        gimp_double::reset();
        call_run(c.mode);
        EXPECT_EQ(gimp_double::calls_named("gimp_displays_flush").size(), c.flushes) << c.mode;
    }
}

TEST_F(Plugin, SizesTheTileCacheToTwoTileRows)
{
    // The expected numbers follow 2 * (width / tile_width + 1) with integer division: 300 / 64
    // gives 4, so 2 * 5 = 10. An exact fit counts one tile more than it covers: 64 / 64 gives 1,
    // so 2 * 2 = 4.
    const struct {
        guint width, tile_width;
        double tiles;
    } cases[] = {{300, 64, 10}, {64, 64, 4}, {1, 64, 2}, {129, 128, 4}};
    for (const auto &c : cases) {
        gimp_double::reset();
        host().width = c.width;
        // The bounds must shrink with the width, or the default 300 would send chunks past the
        // right edge of the drawable.
        host().mask_x2 = int(c.width);
        host().tile_width = c.tile_width;
        call_run();
        EXPECT_EQ(gimp_double::calls_named("gimp_tile_cache_ntiles")[0]->args[0], c.tiles)
            << c.width << " / " << c.tile_width;
    }
}

// What the pass must leave in the shadow: the conversion inside the mask
// bounds, and nothing outside them.
std::vector<uint8_t> expected_shadow()
{
    const auto &h = host();
    // Zeros stand for bytes the pass must not touch, as the shadow starts out zeroed. Working from
    // the pixels after the run is possible because the double leaves them unchanged.
    std::vector<uint8_t> expected(h.pixels.size(), 0);
    for (int y = h.mask_y1; y < h.mask_y2; ++y)
        for (int x = h.mask_x1; x < h.mask_x2; ++x) {
            const size_t at = (size_t(y) * h.width + x) * h.bpp;
            model_pixel(&h.pixels[at], &expected[at], int(h.bpp), h.has_alpha);
        }
    return expected;
}

void fill_pixels()
{
    auto &h = host();
    // Width, height and bpp must be set before this: if the size no longer fits, gimp_drawable_get
    // replaces the pattern with zeros.
    h.pixels.resize(size_t(h.width) * h.height * h.bpp);
    // As 251 is prime, any 251 successive bytes are all different, from 0 to 250. Byte 251 is 0
    // again and is the alpha of RGBA pixel 62.
    for (size_t i = 0; i < h.pixels.size(); ++i)
        h.pixels[i] = uint8_t(i * 7919 % 251); // alpha includes 0
}

TEST_F(Plugin, PassCoversTheMaskBoundsChunkByChunk)
{
    // Each chunk list must cover the bounds set below exactly once: 100 * 70 + 100 * 70 + 200 * 70
    // = 28000 = 200 * 140 pixels. An empty list leaves the cutting to the double's tile grid.
    const struct {
        const char *what;
        guint bpp;
        bool rgb, alpha;
        std::vector<gimp_double::Chunk> chunks;
    } cases[] = {
        {"RGBA, tiles cut at the selection edges", 4, true, true, {}},
        {"RGB, padded rows", 3, true, false,
         {{50, 30, 100, 70, 5}, {150, 30, 100, 70, 0}, {50, 100, 200, 70, 13}}},
        {"gray with alpha, padded rows", 2, false, true,
         {{50, 30, 200, 1, 1}, {50, 31, 200, 139, 3}}},
        {"gray", 1, false, false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        gimp_double::reset();
        auto &h = host();
        h.bpp = c.bpp;
        h.is_rgb = c.rgb;
        h.is_gray = !c.rgb;
        h.has_alpha = c.alpha;
        h.mask_x1 = 50, h.mask_y1 = 30, h.mask_x2 = 250, h.mask_y2 = 170;
        h.chunks = c.chunks;
        fill_pixels();

        call_run();

        EXPECT_EQ(h.shadow, expected_shadow());
        EXPECT_EQ(h.stray_writes, 0u);
        const auto inits = gimp_double::calls_named("gimp_pixel_rgn_init");
        ASSERT_EQ(inits.size(), 2u);
        // The last two numbers are the dirty and shadow flags: the source region has neither, the
        // destination both.
        EXPECT_EQ(inits[0]->args, (std::vector<double>{50, 30, 200, 140, 0, 0}));
        EXPECT_EQ(inits[1]->args, (std::vector<double>{50, 30, 200, 140, 1, 1}));
        EXPECT_EQ(gimp_double::calls_named("gimp_drawable_update")[0]->args,
                  (std::vector<double>{double(h.drawable_id), 50, 30, 200, 140}));
        EXPECT_EQ(gimp_double::calls_named("gimp_drawable_merge_shadow")[0]->args[1], 1.0);

        const auto updates = gimp_double::calls_named("gimp_progress_update");
        ASSERT_FALSE(updates.empty());
        // One update per chunk, each higher than the one before and the final one exactly 1.0; the
        // default tiles make 12 chunks of these bounds, 4 across and 3 down.
        EXPECT_EQ(updates.size(), gimp_double::calls_named("gimp_pixel_rgns_process").size());
        for (size_t i = 1; i < updates.size(); ++i)
            EXPECT_GT(updates[i]->args[0], updates[i - 1]->args[0]);
        EXPECT_EQ(updates.back()->args[0], 1.0);
    }
}

TEST_F(Plugin, EmptyIterationStillCommits)
{
    // Both bounds become 0, so the region has no width, the plan is empty and register returns
    // null without a chunk.
    host().mask_x2 = host().mask_x1; // nothing to walk
    call_run();
    EXPECT_TRUE(gimp_double::calls_named("gimp_progress_update").empty());
    EXPECT_EQ(gimp_double::calls_named("gimp_drawable_merge_shadow").size(), 1u);
    EXPECT_EQ(gimp_double::calls_named("gimp_drawable_update").size(), 1u);
}

// A floating-point drawable is read and written at its own precision
// through GEGL buffers, never through 8-bit pixel regions: GIMP's core would
// make its bytes, and gives NaN 255 or 0 by its place in the row. Equal
// pixels, NaN among them, must come out equal, and as the rule says, inside
// the mask bounds only, with alpha kept bit for bit.
TEST_F(Plugin, FloatDrawablesAreConvertedAtTheirOwnPrecision)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char *format;
        int components;
    } cases[] = {{"R'G'B'A float", 4}, {"RGB float", 3}, {"YA float", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        gimp_double::reset();
        auto &h = host();
        h.format = c.format;
        h.width = 20, h.height = 6;
        h.bpp = guint(c.components * 4);
        h.is_rgb = c.components >= 3;
        h.is_gray = !h.is_rgb;
        h.has_alpha = c.components % 2 == 0;
        h.mask_x1 = 1, h.mask_y1 = 1, h.mask_x2 = 18, h.mask_y2 = 5;
        // Every pixel (NaN, 0.5, 0.5[, alpha 0.25]): all must become alike.
        std::vector<float> values;
        for (guint i = 0; i < h.width * h.height; ++i) {
            const float pixel[4] = {nan, 0.5f, 0.5f, 0.25f};
            values.insert(values.end(), pixel, pixel + c.components);
            if (h.has_alpha)
                values.back() = 0.25f;
        }
        h.pixels.resize(values.size() * 4);
        std::memcpy(h.pixels.data(), values.data(), h.pixels.size());

        call_run();

        const Names names = call_outline();
        EXPECT_EQ(std::count(names.begin(), names.end(), "gimp_pixel_rgn_init"), 0);
        expect_handle_around(names);
        expect_in_order(names, {"gimp_plugin_enable_precision", "gimp_run_procedure",
                                "gimp_drawable_get_format", "gimp_drawable_get_buffer"});
        expect_in_order(names, {"gimp_drawable_get_shadow_buffer", "gimp_drawable_merge_shadow",
                                "gimp_drawable_update"});
        EXPECT_EQ(gimp_double::calls_named("gimp_drawable_merge_shadow")[0]->args[1], 1.0);
        EXPECT_EQ(gimp_double::calls_named("gimp_drawable_update")[0]->args,
                  (std::vector<double>{double(h.drawable_id), 1, 1, 17, 4}));
        EXPECT_EQ(gimp_double::calls_named("gimp_progress_update").back()->args[0], 1.0);

        std::vector<uint8_t> converted(h.bpp);
        model_remap_format(babl_format(c.format), h.pixels.data(), converted.data(), 1);
        for (guint y = 0; y < h.height; ++y)
            for (guint x = 0; x < h.width; ++x) {
                const bool inside = int(x) >= h.mask_x1 && int(x) < h.mask_x2
                                    && int(y) >= h.mask_y1 && int(y) < h.mask_y2;
                const uint8_t *got = &h.shadow[(y * h.width + x) * h.bpp];
                EXPECT_EQ(std::vector<uint8_t>(got, got + h.bpp),
                          inside ? converted : std::vector<uint8_t>(h.bpp, 0))
                    << "pixel " << x << ", " << y;
            }
    }
}

} // namespace
