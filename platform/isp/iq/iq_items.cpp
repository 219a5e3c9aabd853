// The stand-in's IQ tuning table (Dbg_Items), its parameter block and the configuration store.
//
// The table is described below as groups of like items, section by section, and laid out once
// when the library loads: names get the "DBG_" prefix (never part of a text name), repeated
// groups a "_<n>" suffix per gain level or light source, values consecutive offsets aligned to
// their element width. Configuration identifiers equal the item index, so item 2, the text's
// major version, has identifier 2.

#include "iq_internal.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace iq {

// The caller must clear DBG_TYPE_HEX_FLAG first: a code that still carries the flag matches no
// case and comes back as Invalid, which has no elements and no bytes.
ElementType elementType(uint32_t type)
{
    constexpr int64_t kU8 = 255, kU16 = 65535, kS16Min = -32768, kS16Max = 32767;
    // Four-byte types accept the signed and the unsigned range together, so -1 and 4294967295 both
    // pass the reader's check and end up as the same four bytes.
    constexpr int64_t kS32Min = -2147483648LL, kU32Max = 4294967295LL;
    switch (type) {
    case 0: return {Shape::Single, 1, 0, kU8, 1};
    case 1: return {Shape::Single, 2, 0, kU16, 2};
    case 2: return {Shape::Single, 2, kS16Min, kS16Max, 2};
    case 3:
    case 4: return {Shape::Single, 4, kS32Min, kU32Max, 4};
    // The element is 4 bytes but the field is 8. defaultsOf and the reader's decode clear the
    // whole field before they write the element, so the last four bytes become zero.
    case 5: return {Shape::Single, 4, kS32Min, kU32Max, 8};
    case 6: return {Shape::Single, 1, -128, 127, 1};
    case 7: return {Shape::List, 1, 0, kU8, 1};
    case 8: return {Shape::List, 2, 0, kU16, 2};
    case 9: return {Shape::List, 2, kS16Min, kS16Max, 2};
    case 10:
    case 11: return {Shape::List, 4, kS32Min, kU32Max, 4};
    case 12: return {Shape::List, 1, -128, 127, 1};
    case 13: return {Shape::Table, 1, 0, kU8, 1};
    case 14: return {Shape::Table, 1, -128, 127, 1};
    case 15: return {Shape::Table, 2, 0, kU16, 2};
    case 16: return {Shape::Table, 2, kS16Min, kS16Max, 2};
    case 17:
    case 18: return {Shape::Table, 4, kS32Min, kU32Max, 4};
    case 19: return {Shape::Marker, 0, 0, 0, 0};
    default: return {Shape::Invalid, 0, 0, 0, 0};
    }
}

// A table's count packs both dimensions in decimal digits, rows first: 55 is 5 rows of 5, 1517 is
// 15 rows of 17, 30256 is 3 rows of 256.
void tableShape(uint32_t count, uint32_t &rows, uint32_t &cols)
{
    // The size of the count decides how many low digits are columns: one below 100, two below
    // 10000, four from there on. A row of 100 or more columns therefore needs the five-digit form,
    // and 10032 means 1 row of 32. A count ending in zero columns, such as 30, describes a table
    // without elements.
    const uint32_t split = count < 100 ? 10 : count < 10000 ? 100 : 10000;
    rows = count / split;
    cols = count % split;
}

uint64_t elementCount(uint32_t type, uint32_t count)
{
    const ElementType t = elementType(type);
    switch (t.shape) {
    case Shape::Single: return 1;
    case Shape::List: return count;
    case Shape::Table: {
        uint32_t rows, cols;
        tableShape(count, rows, cols);
        return static_cast<uint64_t>(rows) * cols;
    }
    default: return 0;
    }
}

// Callers compare this with IQ_VALUE_BUFFER_SIZE before they write a value, so it has to be the
// full field size, including the unused half of type 5.
uint64_t valueBytes(uint32_t type, uint32_t count)
{
    const ElementType t = elementType(type);
    if (t.shape == Shape::Single)
        return t.fieldBytes;
    // The product is 64-bit. In 32 bits, a list of 0x40000001 four-byte elements would wrap to 4
    // bytes and pass a size check.
    return elementCount(type, count) * t.width;
}

} // namespace iq

namespace {

using iq::kTypeMarker;
// The flag stays in the type stored in Dbg_Items, but the code masks it off before asking for an
// element type, so it does not affect size or range.
constexpr uint32_t HEX = DBG_TYPE_HEX_FLAG;

// One group of items: `repeat` items named NAME_0.. (or NAME alone when repeat is 0), with
// element i of item r defaulting to base + r * perItem + i * step (cut to the element width).
struct Group {
    const char *name;
    uint32_t type;
    // Unused for single values, the number of elements for lists, and the packed rows and columns
    // of tableShape for tables.
    uint32_t count;
    // 0 and 1 both give one item, but 1 would still add the suffix "_0" to its name.
    uint32_t repeat;
    int64_t base;
    int64_t step;
    int64_t perItem;
};

// Markers hold no value bytes, yet each takes a table index and so a configuration identifier.
constexpr Group start(const char *n) { return {n, kTypeMarker, 0, 0, 0, 0, 0}; }
constexpr Group end(const char *n) { return {n, kTypeMarker, 0, 0, 0, 0, 0}; }
constexpr Group one(const char *n, uint32_t type, int64_t v) { return {n, type, 0, 0, v, 0, 0}; }
constexpr Group vec(const char *n, uint32_t type, uint32_t count, int64_t base, int64_t step)
{
    return {n, type, count, 0, base, step, 0};
}
// For example, NR_SPATIAL_WEIGHTS has base 16, step -1 and perItem 1, so its item 2 starts at 18
// and its nine elements run down to 10.
constexpr Group per(const char *n, uint32_t type, uint32_t count, uint32_t repeat, int64_t base,
                    int64_t step, int64_t perItem)
{
    return {n, type, count, repeat, base, step, perItem};
}

// Gain levels of the per-gain tuning (1x, 2x, ... 32768x) and the light sources of colour tuning.
constexpr uint32_t kGainLevels = 16;
// This sets only the number of CCM_MATRIX items. The six rows of AWB_LIGHT_GAINS come from its own
// count, 603, so the two have to be changed together.
constexpr uint32_t kLights = 6;

// The order here is part of the interface: it fixes each item's index, identifier and offset.
// Inserting, removing or resizing a group moves the groups behind it.
constexpr Group kGroups[] = {
    start("VERSION_START"),
    one("IQ_TABLE_ID", 3 | HEX, 0x2335),
    one("IQ_VERSION_MAJOR", 3, 4),
    one("IQ_VERSION_MINOR", 3, 6),
    one("IQ_BUILD_DATE", 4, 20261221),
    one("IQ_MODULE_MASK", 4 | HEX, 0x7fff),
    end("VERSION_END"),

    start("SENSOR_START"),
    one("SENSOR_CHIP_ID", 3 | HEX, 0xcb14),
    one("SENSOR_WIDTH", 1, 1920),
    one("SENSOR_HEIGHT", 1, 1080),
    one("SENSOR_FPS", 0, 30),
    one("SENSOR_BAYER", 0, 1),
    one("SENSOR_BIT_DEPTH", 0, 10),
    one("SENSOR_EXPOSURE_RANGE", 5, 33333),
    vec("SENSOR_MODE_FPS", 7, 4, 30, -5),
    end("SENSOR_END"),

    start("BLC_START"),
    one("BLC_ENABLE", 0, 1),
    vec("BLC_R", 8, kGainLevels, 256, 2),
    vec("BLC_GR", 8, kGainLevels, 256, 2),
    vec("BLC_GB", 8, kGainLevels, 256, 2),
    vec("BLC_B", 8, kGainLevels, 256, 2),
    one("BLC_DARK_OFFSET", 2, -12),
    end("BLC_END"),

    start("AE_START"),
    one("AE_ENABLE", 0, 1),
    one("AE_TARGET", 0, 200),
    one("AE_TOLERANCE", 0, 4),
    one("AE_SPEED", 0, 6),
    one("AE_EV_BIAS", 2, 0),
    one("AE_MAX_EXPOSURE", 4, 33333),
    one("AE_MIN_EXPOSURE", 4, 10),
    one("AE_MAX_GAIN", 3 | HEX, 0xf800),
    one("AE_MIN_GAIN", 3 | HEX, 0x400),
    one("AE_FLICKER_HZ", 0, 50),
    vec("AE_GAIN_STEPS", 10, kGainLevels, 1024, 1024),
    vec("AE_EV_CURVE", 9, 32, -1600, 100),
    vec("AE_HIST_BINS", 11, 64, 0, 0x4000000),
    vec("AE_ROI", 7, 0, 0, 0),
    vec("AE_WEIGHT", 13, 1517, 1, 0),             // 15 rows of 17 zone weights
    vec("AE_TARGET_LUT", 13, 30256, 40, 1),       // 3 rows of 256 targets by scene brightness
    vec("AE_ZONE_LIMIT", 17, 440, 0x10000000, 0x01234567), // 4 rows of 40, rows over 200 chars
    end("AE_END"),

    start("AWB_START"),
    one("AWB_ENABLE", 0, 1),
    one("AWB_MODE", 0, 0),
    one("AWB_GAIN_R", 1, 1650),
    one("AWB_GAIN_G", 1, 1024),
    one("AWB_GAIN_B", 1, 1420),
    one("AWB_SPEED", 0, 8),
    vec("AWB_CT_POINTS", 9, 8, 2300, 600),
    vec("AWB_LIGHT_GAINS", 15, 603, 1024, 37),    // 6 light sources by R, G, B
    vec("AWB_WHITE_ZONE", 17, 24, 0x100, 0x40),
    vec("AWB_EMPTY", 10, 0, 0, 0),
    end("AWB_END"),

    start("CCM_START"),
    one("CCM_ENABLE", 0, 1),
    per("CCM_MATRIX", 17, 33, kLights, 0x100, 0x11, 3),
    vec("CCM_SATURATION", 7, kGainLevels, 128, -4),
    end("CCM_END"),

    start("GAMMA_START"),
    one("GAMMA_ENABLE", 0, 1),
    vec("GAMMA_CURVE", 8, 257, 0, 4),
    vec("GAMMA_CURVE_LOWLIGHT", 8, 257, 0, 3),
    vec("GAMMA_CURVE_WDR", 11, 129, 0, 0x2000),
    end("GAMMA_END"),

    start("LSC_START"),
    one("LSC_ENABLE", 0, 1),
    one("LSC_CENTER_X", 1, 960),
    one("LSC_CENTER_Y", 1, 540),
    vec("LSC_GAIN_R", 15, 1717, 4096, 3),         // 17 x 17 grid
    vec("LSC_GAIN_GR", 15, 1717, 4096, 2),
    vec("LSC_GAIN_GB", 15, 1717, 4096, 2),
    vec("LSC_GAIN_B", 15, 1717, 4096, 3),
    vec("LSC_RADIAL", 13, 10032, 64, 2),          // 1 row of 32
    end("LSC_END"),

    start("DPC_START"),
    one("DPC_ENABLE", 0, 1),
    per("DPC_THRESHOLD", 1, 0, kGainLevels, 0, 0, 32),
    per("DPC_STRENGTH", 0, 0, kGainLevels, 16, 0, 8),
    end("DPC_END"),

    start("NR_START"),
    one("NR_ENABLE", 0, 1),
    per("NR_LUMA_STRENGTH", 0, 0, kGainLevels, 8, 0, 10),
    per("NR_CHROMA_STRENGTH", 0, 0, kGainLevels, 12, 0, 10),
    per("NR_LUMA_THRESHOLD", 1, 0, kGainLevels, 40, 0, 60),
    per("NR_CHROMA_THRESHOLD", 1, 0, kGainLevels, 60, 0, 80),
    per("NR_EDGE_KEEP", 2, 0, kGainLevels, 200, 0, -20),
    per("NR_SPATIAL_WEIGHTS", 7, 9, kGainLevels, 16, -1, 1),
    per("NR_RANGE_SIGMA", 9, 8, kGainLevels, 100, -10, 30),
    end("NR_END"),

    start("TNR_START"),
    one("TNR_ENABLE", 0, 1),
    per("TNR_STRENGTH", 0, 0, kGainLevels, 4, 0, 12),
    per("TNR_MOTION_THRESHOLD", 1, 0, kGainLevels, 30, 0, 15),
    per("TNR_HISTORY_WEIGHT", 0, 0, kGainLevels, 32, 0, 12),
    per("TNR_NOISE_PROFILE", 8, 16, kGainLevels, 16, 8, 40),
    end("TNR_END"),

    start("SHARPEN_START"),
    one("SHARPEN_ENABLE", 0, 1),
    per("SHARPEN_GAIN", 0, 0, kGainLevels, 160, 0, -9),
    per("SHARPEN_LIMIT", 1, 0, kGainLevels, 512, 0, -24),
    per("SHARPEN_CORING", 0, 0, kGainLevels, 2, 0, 1),
    per("SHARPEN_OVERSHOOT", 0, 0, kGainLevels, 96, 0, -4),
    per("SHARPEN_UNDERSHOOT", 0, 0, kGainLevels, 128, 0, -4),
    per("SHARPEN_KERNEL", 9, 5, kGainLevels, -8, 4, 0),
    per("SHARPEN_LUMA_CURVE", 13, 18, kGainLevels, 64, 16, -2),  // 1 row of 8
    end("SHARPEN_END"),

    start("DEMOSAIC_START"),
    one("DEMOSAIC_MODE", 0, 2),
    per("DEMOSAIC_EDGE_THRESHOLD", 1, 0, kGainLevels, 64, 0, 8),
    per("DEMOSAIC_FALSE_COLOR", 0, 0, kGainLevels, 8, 0, 2),
    end("DEMOSAIC_END"),

    start("WDR_START"),
    one("WDR_ENABLE", 0, 0),
    one("WDR_STRENGTH", 0, 128),
    per("WDR_TONE_CURVE", 8, 33, kGainLevels, 0, 0x80, 4),
    per("WDR_LOCAL_GAIN", 0, 0, kGainLevels, 64, 0, 4),
    end("WDR_END"),

    start("CSC_START"),
    one("CSC_MODE", 0, 1),
    per("CSC_BRIGHTNESS", 2, 0, kGainLevels, 0, 0, -2),
    per("CSC_CONTRAST", 0, 0, kGainLevels, 128, 0, -2),
    per("CSC_SATURATION", 0, 0, kGainLevels, 128, 0, -3),
    per("CSC_HUE", 2, 0, kGainLevels, 0, 0, 1),
    vec("CSC_MATRIX", 17, 34, 0x4c8b, 0x321),     // 3 rows of 4
    end("CSC_END"),

    start("DEHAZE_START"),
    one("DEHAZE_ENABLE", 0, 0),
    per("DEHAZE_STRENGTH", 0, 0, kGainLevels, 64, 0, -3),
    per("DEHAZE_AIRLIGHT", 1, 0, kGainLevels, 3800, 0, -50),
    end("DEHAZE_END"),

    start("AF_START"),
    one("AF_ENABLE", 0, 0),
    one("AF_WINDOW_MASK", 4 | HEX, 0x1ffffff),
    vec("AF_FILTER_TAPS", 9, 11, -5, 1),
    vec("AF_ZONE_WEIGHTS", 13, 55, 1, 1),         // 5 rows of 5
    vec("AF_SPARE", 8, 0, 0, 0),
    end("AF_END"),

    start("SCENE_START"),
    per("SCENE_EXPOSURE_COMP", 2, 0, 8, -300, 0, 100),
    per("SCENE_SATURATION", 0, 0, 8, 128, 0, 8),
    per("SCENE_SHARPNESS", 0, 0, 8, 128, 0, -8),
    per("SCENE_NR_LEVEL", 0, 0, 8, 4, 0, 1),
    per("SCENE_WB_BIAS", 9, 3, 8, -64, 32, 8),
    end("SCENE_END"),

    // Calibration data the factory writes; the text carries it in forms the dump never writes.
    start("FACTORY_START"),
    one("FACTORY_LSC_TRIM", 6, -3),
    vec("FACTORY_DEFECT_OFFSETS", 12, 8, -4, 1),
    vec("FACTORY_SHADING_DELTA", 14, 23, -3, 1),  // 2 rows of 3
    vec("FACTORY_CCM_DELTA", 16, 33, -20, 5),
    vec("FACTORY_AWB_DELTA", 18, 22, -1000, 400),
    one("FACTORY_OTP_CRC", 4 | HEX, 0),
    end("FACTORY_END"),

    // Per-frame statistics windows of the ISP: one block of settings per window.
    start("STATS_START"),
    per("STATS_WINDOW_X", 1, 0, 48, 0, 0, 40),
    per("STATS_WINDOW_Y", 1, 0, 48, 0, 0, 22),
    per("STATS_WINDOW_W", 1, 0, 48, 40, 0, 0),
    per("STATS_WINDOW_H", 1, 0, 48, 22, 0, 0),
    per("STATS_WINDOW_MODE", 0, 0, 48, 0, 0, 0),
    per("STATS_WINDOW_WEIGHT", 0, 0, 48, 1, 0, 0),
    per("STATS_WINDOW_ENABLE", 0, 0, 48, 1, 0, 0),
    per("STATS_WINDOW_THRESHOLD", 1, 0, 48, 16, 0, 0),
    end("STATS_END"),

    // Register overrides: pairs of register address and value applied after the init table.
    start("REG_START"),
    per("REG_OVERRIDE", 10, 2, 165, 0x3e00, 1, 1),
    end("REG_END"),
};

constexpr uint32_t itemsOf(const Group &g) { return g.repeat ? g.repeat : 1; }

constexpr uint32_t totalItems()
{
    uint32_t n = 0;
    for (const Group &g : kGroups)
        n += itemsOf(g);
    return n;
}
// layOutTable advances its item index without a bounds check. This equality is what keeps it
// inside Dbg_Items and the per-item arrays of Layout.
static_assert(totalItems() == DBG_ITEM_COUNT, "the tuning table has exactly 1198 items");

constexpr uint32_t kParamsCapacity = 64 * 1024;
constexpr uint32_t kHeaderBytes = 4;
constexpr uint32_t kNamePool = 40 * 1024;

// Static storage keeps the item names valid for as long as the library is loaded, since Dbg_Items
// only points into the pool. The block is aligned to 8 and the header takes 4, so an offset that
// is a multiple of 4 is also a 4-byte aligned address.
struct Layout {
    std::array<char, kNamePool> names{};
    std::array<uint32_t, DBG_ITEM_COUNT> size{};
    std::array<uint32_t, DBG_ITEM_COUNT> groupOf{};
    std::array<uint32_t, DBG_ITEM_COUNT> repeatIndex{};
    // Block: 4-byte header (the values' byte size), then the values.
    alignas(8) std::array<unsigned char, kHeaderBytes + kParamsCapacity> block{};
    // Bytes from the first value to the end of the last one, including alignment gaps but not the
    // header.
    uint32_t used = 0;
} g;

CameraInfo g_info = {};

void fail(const char *what)
{
    std::fprintf(stderr, "ispplatform: IQ table: %s\n", what);
    std::abort();
}

// Keeps the low bytes of the value, so -12 in two bytes becomes 0xfff4. Defaults may run past the
// type's range: AE_TARGET_LUT starts at 40 and steps by 1 in single bytes, so its element 216
// wraps to 0. The width must not exceed 4.
void putElement(unsigned char *p, unsigned width, int64_t v)
{
    const uint32_t x = static_cast<uint32_t>(v);
    std::memcpy(p, &x, width); // little-endian on every target of this tree
}

// Needs the item's type, offset, size, group and repeat index, so it works only after layOutTable
// has filled them for that item.
void defaultsOf(int k)
{
    const Dbg_Item &item = Dbg_Items[k];
    const Group &grp = kGroups[g.groupOf[k]];
    const uint32_t type = item.type & ~DBG_TYPE_HEX_FLAG;
    const iq::ElementType t = iq::elementType(type);
    unsigned char *v = g.block.data() + kHeaderBytes + item.value_off;
    std::memset(v, 0, g.size[k]);
    const uint64_t n = iq::elementCount(type, item.count);
    // The sums are 64-bit because some defaults exceed a signed 32-bit integer: the last of the
    // 160 elements of AE_ZONE_LIMIT is 3303545593.
    const int64_t first = grp.base + static_cast<int64_t>(g.repeatIndex[k]) * grp.perItem;
    for (uint64_t i = 0; i < n; ++i)
        putElement(v + i * t.width, t.width, first + static_cast<int64_t>(i) * grp.step);
}

// Runs while the library loads, before a host can call in. Until it has run, the item names are
// null and the sizes zero, and the lookup and store functions depend on both.
__attribute__((constructor)) void layOutTable()
{
    size_t namesUsed = 0;
    uint32_t off = 0;
    int k = 0;
    for (uint32_t gi = 0; gi < sizeof kGroups / sizeof kGroups[0]; ++gi) {
        const Group &grp = kGroups[gi];
        const uint32_t type = grp.type & ~DBG_TYPE_HEX_FLAG;
        const iq::ElementType t = iq::elementType(type);
        for (uint32_t r = 0; r < itemsOf(grp); ++r, ++k) {
            char *name = g.names.data() + namesUsed;
            const int n = grp.repeat
                ? std::snprintf(name, kNamePool - namesUsed, "DBG_%s_%u", grp.name, r)
                : std::snprintf(name, kNamePool - namesUsed, "DBG_%s", grp.name);
            // snprintf returns the length without the terminating null, so a result equal to the
            // space left already means a cut name.
            if (n < 0 || static_cast<size_t>(n) >= kNamePool - namesUsed)
                fail("name pool too small");
            namesUsed += static_cast<size_t>(n) + 1;

            const uint64_t bytes = iq::valueBytes(type, grp.count);
            // This limit lets a caller's buffer of IQ_VALUE_BUFFER_SIZE bytes receive any item
            // from cfg_getcfgbyenum.
            if (bytes > IQ_VALUE_BUFFER_SIZE)
                fail("an item does not fit the value buffer");
            // Markers have width 0, which would divide by zero in the rounding below.
            const uint32_t align = t.width ? t.width : 1;
            // Rounds up to the next multiple of the width. SENSOR_BIT_DEPTH ends at offset 31, so
            // SENSOR_EXPOSURE_RANGE, with 4-byte elements, goes to (31 + 3) / 4 * 4 = 32 and its
            // 8-byte field ends at 40.
            off = (off + align - 1) / align * align;
            if (off + bytes > kParamsCapacity)
                fail("parameter block too small");

            Dbg_Item &item = Dbg_Items[k];
            item = Dbg_Item{};
            item.name = name;
            // cfg_setcfgbyenum and cfg_getcfgbyenum use the identifier directly as an index, so
            // the two must stay equal.
            item.cfg_id = k;
            item.type = grp.type;
            item.count = grp.count;
            // Counted from the first value, not from the start of the block; users of the block
            // add the header's 4 bytes.
            item.value_off = off;
            g.size[k] = static_cast<uint32_t>(bytes);
            g.groupOf[k] = gi;
            g.repeatIndex[k] = r;
            off += static_cast<uint32_t>(bytes);
        }
    }
    g.used = off;
    std::memcpy(g.block.data(), &g.used, kHeaderBytes);

    std::snprintf(g_info.sensorName, sizeof g_info.sensorName, "sc2335_mipi");
    // These four numbers repeat the defaults of SENSOR_WIDTH, SENSOR_HEIGHT, SENSOR_FPS and
    // SENSOR_BAYER. Neither set is derived from the other, so change both.
    g_info.width = 1920;
    g_info.height = 1080;
    g_info.fps = 30;
    g_info.bayer = 1;
    g_info.params = g.block.data();
    g_info.paramsSize = g.used;
    // Has to come after the loop, because filling in the defaults reads the finished items and the
    // per-item arrays.
    iq_store_defaults();
}

} // namespace

extern "C" {

Dbg_Item Dbg_Items[DBG_ITEM_COUNT];
// preparsing marks items as present only while this points to a table, which it indexes like
// Dbg_Items.
Dbg_Parse_Entry *Dbg_Parse_Info = nullptr;

// Returns the one shared record, which the caller must not free. Its params pointer leads to the
// live block, so later cfg_setcfgbyenum calls show through it.
CameraInfo *libcamera_GetCameraInfo(uint32_t *valueSize)
{
    if (valueSize)
        *valueSize = IQ_VALUE_BUFFER_SIZE;
    return &g_info;
}

// The store keeps each value where the dump reads it: in the parameter block.
int cfg_setcfgbyenum(int id, const void *value)
{
    if (id < 0 || id >= DBG_ITEM_COUNT || !value)
        return -1;
    // Copies the item's full size whatever the caller holds, so a type 5 item needs 8 readable
    // bytes. A marker copies nothing and still succeeds.
    std::memcpy(g.block.data() + kHeaderBytes + Dbg_Items[id].value_off, value, g.size[id]);
    return 0;
}

int cfg_getcfgbyenum(int id, void *value)
{
    if (id < 0 || id >= DBG_ITEM_COUNT || !value)
        return -1;
    std::memcpy(value, g.block.data() + kHeaderBytes + Dbg_Items[id].value_off, g.size[id]);
    return 0;
}

// Each pair names the lower limit first, without the "DBG_" prefix, in the form iq_item_index
// takes.
const char *const iq_ordered_pairs[IQ_ORDERED_PAIR_COUNT][2] = {
    {"AE_MIN_EXPOSURE", "AE_MAX_EXPOSURE"},
    {"AE_MIN_GAIN", "AE_MAX_GAIN"},
};

unsigned char *iq_params(void) { return g.block.data() + kHeaderBytes; }
uint32_t iq_params_size(void) { return g.used; }

// Zero is the answer both for a marker and for an index outside the table.
uint32_t iq_item_size(int k)
{
    return k >= 0 && k < DBG_ITEM_COUNT ? g.size[k] : 0;
}

// Type 5 counts 4 of its 8 bytes, the part a text value fills. Zero does not mean that an item has
// no value: FACTORY_LSC_TRIM, type 6, has one byte in the block, and cfg_getfieldstr can convert
// its text.
uint32_t iq_item_text_bytes(int k)
{
    if (k < 0 || k >= DBG_ITEM_COUNT)
        return 0;
    switch (Dbg_Items[k].type & ~DBG_TYPE_HEX_FLAG) {
    case 5: return 4;
    case 6: case 12: case 14: case 16: case 18: case 19: return 0;
    default: return g.size[k];
    }
}

int iq_item_index(const char *textName)
{
    if (!textName)
        return -1;
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const char *n = Dbg_Items[k].name;
        // The length test keeps the 4-character prefix skip inside the string and stops an empty
        // text name from matching. tableNames in the reader applies the same rule, so both find
        // the same items.
        if (n && std::strlen(n) > 4 && std::strcmp(n + 4, textName) == 0)
            return k;
    }
    return -1;
}

// Overwrites every item, including values set through cfg_setcfgbyenum, and can be repeated at any
// time after loading.
void iq_store_defaults(void)
{
    for (int k = 0; k < DBG_ITEM_COUNT; ++k)
        defaultsOf(k);
}

void iq_store_clear(void)
{
    // Leaves the size header and the layout alone, so items can still be read as zeros and
    // iq_store_defaults can fill them again.
    std::memset(g.block.data() + kHeaderBytes, 0, g.used);
}

} // extern "C"
