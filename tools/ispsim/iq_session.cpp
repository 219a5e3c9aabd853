#include "iq_session.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "colour_iq.h"
#include "format.h"
#include "isp_iq_control.h"
#include "isp_platform.h"
#include "timeline.h"
#include "run_files.h"
#include "tool_files.h"

namespace ispsim {

namespace {

template <typename T> T sym(void *lib, const char *name)
{
    return reinterpret_cast<T>(dlsym(lib, name));
}

// The first AE item of the text that the reader refused, as a message; empty when none.
std::string refused_ae_item(CfgHandle *h, const char *path)
{
    for (int k = 0; k < DBG_ITEM_COUNT; ++k) {
        const char *name = Dbg_Items[k].name;
        if (!name || strlen(name) <= 4 || strncmp(name + 4, "AE_", 3) != 0)
            continue;
        IqTextItem it;
        if (iq_text_item(h, name + 4, &it) == 0 && it.state == IQ_ITEM_REFUSED)
            return fmt("the IQ text %s refuses %s (line %u): %s", path, name + 4, it.line,
                       it.reason ? it.reason : "no reason given");
    }
    return "";
}

}  // namespace

// The IQ text through libquorel's exports, on the file the configuration named. Returns 0, or
// 2 when the text could not be loaded or the dump not written (the session still ends cleanly).
int iq_session(void *quorel, const Options &o)
{
    using Close = int (*)(CfgHandle *);
    using Parse = int (*)(CfgHandle *);
    using Dump = void (*)(CfgHandle *);
    auto close = sym<Close>(quorel, "ispcfg_close");
    auto parse = sym<Parse>(quorel, "ispcfg_parse");
    auto dump = sym<Dump>(quorel, "ispcfg_DumpDBGBuffer");
    if (!close || !parse || !dump) {
        timeline("step", "IQ text: libquorel lacks the ispcfg functions");
        fprintf(stderr, "ispsim: libquorel lacks the ispcfg functions\n");
        return 2;
    }
    int result = 0;
    if (o.iq_load) {
        char path[FILEMGR_PATH_MAX];
        std::string text, why;
        const char *named = filemgr_get_file_name_ref(&g_file_mgr, 1);
        if (named && strlen(named) >= FILEMGR_PATH_MAX) {
            // Named, but longer than the platform hands on: refused whole, never cut.
            timeline("step", fmt("IQ load: the path is too long (%zu bytes)", strlen(named)));
            fprintf(stderr, "ispsim: the IQ text path is too long for the platform (%zu bytes, "
                            "at most %d): %s\n", strlen(named), FILEMGR_PATH_MAX - 1, named);
            result = 2;
        } else if (filemgr_get_file_path_name(&g_file_mgr, 1, path) != 0) {
            timeline("step", "IQ load: no IQ text configured");
            fprintf(stderr, "ispsim: --iq-load: the configuration names no IQ text\n");
            result = 2;
        } else if (!toolfiles::read_whole(path, IQ_TEXT_MAX_BYTES, text, why)) {
            // Read whole first: the reader then sees exactly the checked file, and a FIFO or
            // device never reaches it.
            timeline("step", fmt("IQ load %s: %s", path, why.c_str()));
            fprintf(stderr, "ispsim: cannot read the IQ text %s: %s\n", path, why.c_str());
            result = 2;
        } else {
            timeline("step", fmt("IQ load %s", path));
            FILE *f = text.empty() ? tmpfile() : fmemopen(&text[0], text.size(), "rb");
            CfgHandle *h = f ? cfg_open_stream(f) : nullptr;
            if (!h) {
                timeline("step", "IQ load: ispcfg_open failed");
                fprintf(stderr, "ispsim: cannot read the IQ text %s: %s\n", path, strerror(errno));
                result = 2;
            } else {
                int rc = parse(h);
                timeline("step", fmt("IQ load: ispcfg_parse -> %d", rc));
                note_colour_items(h);
                // The loop takes its parameters from the store: an AE item the text gave and
                // the reader refused would leave the default in its place unseen.
                const std::string refused = o.pictures.ae ? refused_ae_item(h, path) : "";
                if (!refused.empty()) {
                    timeline("step", "IQ load: " + refused);
                    fprintf(stderr, "ispsim: %s\n", refused.c_str());
                    result = 2;
                }
                close(h);
            }
            if (f)
                fclose(f);
        }
    }
    if (!o.iq_dump.empty()) {
        timeline("step", "IQ dump " + o.iq_dump);
        toolfiles::Output out;
        std::string why;
        const std::string input = input_behind(o.iq_dump);
        if (!input.empty())
            why = "the same file as the input " + input;
        CfgHandle *h = input.empty() && out.open(o.iq_dump.c_str(), why)
                           ? cfg_open_stream(out.stream())
                           : nullptr;
        if (h) {
            dump(h);
            close(h);
        }
        if (!h || !out.commit(why)) {
            timeline("step", "IQ dump failed: " + why);
            fprintf(stderr, "ispsim: cannot write the IQ dump %s: %s\n", o.iq_dump.c_str(),
                    why.c_str());
            result = 2;
        } else {
            timeline("step", "IQ dump done");
        }
    }
    return result;
}

}  // namespace ispsim
