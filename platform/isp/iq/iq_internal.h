// What the stand-in's IQ item table, store and text reader share.
#ifndef ISP_IQ_INTERNAL_H
#define ISP_IQ_INTERNAL_H

#include "isp_iq_control.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct IqText;

// The platform's text handle. libquorel reads the position counter and the stream by offset.
struct CfgHandle {
    uint32_t magic;      // 0
    int32_t pos;         // 4: bytes the reader has taken from the stream
    uint32_t reserved[3];
    FILE *stream;        // 20
    int ownsStream;      // 24: cfg_close closes it
    IqText *text;        // 28: what preparsing found
    char *buffer;        // 32: the stream's stdio buffer, when cfg_open gave it one
};
static_assert(offsetof(CfgHandle, pos) == CFG_HANDLE_POS_OFFSET, "CfgHandle.pos");
static_assert(offsetof(CfgHandle, stream) == CFG_HANDLE_STREAM_OFFSET, "CfgHandle.stream");

// The record behind libcamera_GetCameraInfo.
struct CameraInfo {
    char sensorName[32];
    uint32_t width;
    uint32_t height;
    uint32_t fps;
    uint32_t bayer;
    uint32_t reserved[31];
    unsigned char *params;  // 172: 4-byte header, then the item values
    uint32_t paramsSize;    // bytes behind the header
};
static_assert(offsetof(CameraInfo, params) == CAMERA_INFO_PARAMS_OFFSET, "CameraInfo.params");

namespace iq {

constexpr uint32_t kTypeMarker = 19;

enum class Shape { Single, List, Table, Marker, Invalid };

// How the reader and the store see a type code (flag cleared).
struct ElementType {
    Shape shape;
    unsigned width;      // bytes per element
    int64_t min, max;    // accepted range of one element
    unsigned fieldBytes; // bytes of a single value's field (8 for type 5), else width
};
ElementType elementType(uint32_t type);

// Rows and columns of a table from its count.
void tableShape(uint32_t count, uint32_t &rows, uint32_t &cols);

// Number of elements an item of this type and count holds (64-bit: counts come from outside).
uint64_t elementCount(uint32_t type, uint32_t count);

// Bytes the value of an item of this type and count takes.
uint64_t valueBytes(uint32_t type, uint32_t count);

} // namespace iq

#endif // ISP_IQ_INTERNAL_H
