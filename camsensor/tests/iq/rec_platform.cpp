// The recording platform: exports every name of the ISP platform so that libquorel loads against
// it with every symbol bound, logs the IQ calls, and reads a tiny text format of its own:
//   NAME=<int>   present; cfg_getfieldstr delivers the number as a 32-bit word and returns 1
//   NAME=!       present; cfg_getfieldstr returns 0
//   NAME=-       present; cfg_getfieldstr returns -1
//   #K           marks item index K present whatever its name
#include "rec_platform.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {
// Lives outside State, so reset() has to clear it separately.
std::map<std::string, std::string> g_text; // the reader's items: name and value text
}

namespace rec {
namespace {
State *g_state = new State;

// Logs name blocks by allocation order, such as block1, because addresses differ from run to run;
// null and untracked pointers read as unknown.
std::string blockName(const void *p)
{
    auto it = state().live.find(const_cast<void *>(p));
    return it == state().live.end() ? "unknown" : it->second;
}
} // namespace

State &state() { return *g_state; }

// Replaces the whole State, so a reference taken from state() before the call is dangling after
// it. The zeroed item table has null names, which preparsing skips.
void reset()
{
    delete g_state;
    g_state = new State;
    g_text.clear();
    std::memset(Dbg_Items, 0, sizeof Dbg_Items);
    Dbg_Parse_Info = nullptr;
}

} // namespace rec

using rec::state;

struct FileMgr {
    char names[8][FILEMGR_PATH_MAX];
};
struct CameraInfo {
    // Padding that puts params at the platform's offset; the assertions below stop the build if a
    // layout moves.
    unsigned char head[CAMERA_INFO_PARAMS_OFFSET];
    unsigned char *params;
};
static_assert(offsetof(CameraInfo, params) == CAMERA_INFO_PARAMS_OFFSET, "CameraInfo");
static_assert(offsetof(rec::Handle, pos) == CFG_HANDLE_POS_OFFSET, "Handle.pos");
static_assert(offsetof(rec::Handle, stream) == CFG_HANDLE_STREAM_OFFSET, "Handle.stream");

namespace {
CameraInfo g_info;

void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    state().calls.emplace_back(buf);
}
} // namespace

extern "C" {

Dbg_Item Dbg_Items[DBG_ITEM_COUNT];
Dbg_Parse_Entry *Dbg_Parse_Info = nullptr;
FileMgr g_file_mgr;
FILE *g_log_fd = nullptr;

void *IspSysMalloc(uint32_t size)
{
    // Failed requests are counted too. Counting starts at 1, so failMallocAt = 2 fails just the
    // second request and 0 fails none.
    const int n = ++state().mallocs;
    if (n == state().failMallocAt) {
        log("IspSysMalloc(%u) -> null", size);
        return nullptr;
    }
    // malloc(0) may return null, which a caller would take for a failure, so a size of 0 asks for
    // one byte.
    void *p = std::malloc(size ? size : 1);
    state().live[p] = "block" + std::to_string(n);
    log("IspSysMalloc(%u)", size);
    return p;
}
void *IspSysCalloc(uint32_t n, uint32_t size) { return std::calloc(n, size); }
void IspSysFree(void *p)
{
    // The name is logged before the entry is erased; afterwards the block would read as unknown.
    // What remains in live has not been freed.
    log("IspSysFree(%s)", rec::blockName(p).c_str());
    state().live.erase(p);
    std::free(p);
}

void *IspSysDlOpen(const char *, int) { return nullptr; }
int IspSysDlClose(void *) { return 0; }
int IspSysOpen(const char *, int) { return -1; }
int IspSysClose(int) { return 0; }
int Set_SR_MCLK(uint8_t, uint8_t) { return 0; }
int Set_SR_PCLK(uint8_t) { return 0; }
int Select_SR_IOPad(uint32_t) { return 0; }
int Set_csi_if(uint32_t, uint32_t) { return 0; }
int Set_csi_lane(uint16_t) { return 0; }
int Set_csi_long_packet(uint32_t, uint32_t) { return 0; }
int Set_csi_vc0_hs_mode(uint16_t) { return 0; }
int Set_csi_clk_data_skip(uint32_t, uint32_t) { return 0; }
int Set_csi_sot_clk_data_skip(uint8_t, uint8_t) { return 0; }
int filemgr_get_file_path_name(FileMgr *, int, char *buf) { buf[0] = 0; return -1; }
int filemgr_set_file(FileMgr *, int, const char *) { return 0; }
const char *filemgr_get_file_name_ref(FileMgr *, int) { return ""; }
int __android_log_print(int prio, const char *, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line = buf;
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    log("log(%d,%s)", prio, line.c_str());
    return 0;
}
int print_kmsg(const char *) { return 0; }

CfgHandle *cfg_open(const char *path, const char *mode)
{
    log("cfg_open(%s,%s)", path, mode);
    // A made-up value that is only good for passing to cfg_close; preparsing and cfg_getfieldstr
    // read through their handle and need a real rec::Handle.
    return reinterpret_cast<CfgHandle *>(0x1234);
}
int cfg_close(CfgHandle *)
{
    log("cfg_close");
    return -1; // an error that ispcfg_close drops
}

int preparsing(CfgHandle *h)
{
    auto *rh = reinterpret_cast<rec::Handle *>(h);
    // Records whether the caller installed a presence array and cleared it: one entry with a
    // nonzero reader or present drops the word zeroed from the log.
    bool zeroed = Dbg_Parse_Info != nullptr;
    for (int k = 0; zeroed && k < DBG_ITEM_COUNT; ++k)
        zeroed = Dbg_Parse_Info[k].reader == 0 && Dbg_Parse_Info[k].present == 0;
    log("preparsing(info=%s%s,pos=%d,at=%ld)", rec::blockName(Dbg_Parse_Info).c_str(),
        zeroed ? " zeroed" : "", rh->pos, std::ftell(rh->stream));
    char line[256];
    while (std::fgets(line, sizeof line, rh->stream)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (s.size() > 1 && s[0] == '#') {
            Dbg_Parse_Info[std::atoi(s.c_str() + 1)].present = 1;
            continue;
        }
        const size_t eq = s.find('=');
        if (eq == std::string::npos)
            continue;
        g_text[s.substr(0, eq)] = s.substr(eq + 1);
        // n + 4 skips the DBG_ prefix, so NAME=5 marks DBG_NAME. The loop doesn't stop at a match:
        // items sharing a name are all marked.
        for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
            const char *n = Dbg_Items[k].name;
            if (n && std::strlen(n) > 4 && s.compare(0, eq, n + 4) == 0)
                Dbg_Parse_Info[k].present = 1;
        }
    }
    rh->pos = 77; // moved on; the parse must rewind before reading items
    return 0;
}

int cfg_getfieldstr(int zero, const char *name, void *value, uint32_t count, uint32_t type,
                    CfgHandle *h)
{
    auto *rh = reinterpret_cast<rec::Handle *>(h);
    // -1 means no read yet, so only the first read after a reset is recorded, which shows where
    // the parse left the stream and the counter.
    if (state().firstReadPos == -1) {
        state().firstReadPos = rh->pos;
        state().firstReadTell = std::ftell(rh->stream);
    }
    log("cfg_getfieldstr(%d,%s,%s,%u,%u)", zero, name, rec::blockName(value).c_str(), count, type);
    auto it = g_text.find(name);
    if (it == g_text.end() || it->second == "!")
        return 0;
    if (it->second == "-")
        return -1;
    const int32_t v = std::atoi(it->second.c_str());
    // Four bytes are written whatever the type and count, so value must have room for a whole
    // word.
    std::memcpy(value, &v, sizeof v);
    return 1;
}

int cfg_setcfgbyenum(int id, const void *value)
{
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    log("cfg_setcfgbyenum(%d,%s=%d)", id, rec::blockName(value).c_str(), v);
    state().store[id] = v;
    return -1; // ignored by the parse
}

int cfg_getcfgbyenum(int id, void *value)
{
    int32_t in;
    std::memcpy(&in, value, sizeof in);
    // The incoming word is logged before it may be overwritten; an identifier not in the store
    // leaves value as it was.
    log("cfg_getcfgbyenum(%d,in=%d)", id, in);
    auto it = state().store.find(id);
    if (it != state().store.end())
        std::memcpy(value, &it->second, sizeof it->second);
    return -1;
}

CameraInfo *libcamera_GetCameraInfo(uint32_t *valueSize)
{
    // Set on each call, since reset() replaces the State that holds the block.
    g_info.params = state().params;
    if (!valueSize) {
        // Calls with a null size are counted rather than logged, which keeps the one call per
        // dumped item out of the log.
        ++state().getCameraInfoNull;
        return &g_info;
    }
    log("libcamera_GetCameraInfo(in=%u)", *valueSize);
    *valueSize = state().valueSize;
    return &g_info;
}

} // extern "C"
