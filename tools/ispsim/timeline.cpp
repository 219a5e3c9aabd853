/*
 * Prints platform events as numbered lines on standard output and, while a probe is being
 * followed, condenses the same events into the reasons it failed. Hook events arrive through
 * platform_event and log stream text through stream_write. Both feed the shared g_story before
 * they print. Some reasons need two events in order: a refusal is stored first, then used up by
 * the stream's "Failed to load" line. In the same way, story_read collects register reads that a
 * later identification failure quotes.
 */
#include "timeline.h"

#include <stdio.h>
#include <string.h>

#include "format.h"

namespace ispsim {

namespace {

unsigned g_seq = 0;

// The platform's log stream's line so far.
std::string g_stream_line;

char letter(int prio) { return prio == 2 ? 'V' : prio == 3 ? 'D' : prio == 6 ? 'E' : '?'; }

// What the probe told the platform, kept while it runs, so that a failed probe can be explained
// in one line: per section given up, why.
struct ProbeStory {
    bool active = false;
    std::string reasons;      // "; "-separated, one per section given up
    std::string refused;      // the reason logged for the last refused plug-in file
    std::string id_reads;     // register reads since the sensor was powered
    bool any_answer = false;  // a read since power-up returned something other than 0
    void add(const std::string &r) { reasons += (reasons.empty() ? "" : "; ") + r; }
};
ProbeStory g_story;

// The first matching branch wins, so the second one excludes texts such as "too long" and "failed
// to read" that later branches must see. It matches "fail\n" with the newline, so it needs the raw
// text, not the flattened timeline line.
void story_log(const std::string &text)
{
    if (!g_story.active)
        return;
    auto has = [&](const char *s) { return text.find(s) != std::string::npos; };
    if (has("[sensor_probe] Power up sensor")) {
        g_story.id_reads.clear();
        g_story.any_answer = false;
    } else if (has("[sensor_probe] ") && text.find(": ") != std::string::npos &&
               !has("failed to read") && !has("fail\n") && !has("too long")) {
        // Cuts at the first ": " only, so "a: b: c" keeps "b: c".
        g_story.refused = text.substr(text.find(": ") + 2);
    } else if (has("too long")) {
        g_story.add(text.substr(text.find("] ") + 2));
    } else if (has("Init cus handle fail")) {
        g_story.add("the driver's cus_camsensor_init_handle failed");
    } else if (has("No sensor id implemented")) {
        g_story.add("the driver has no identification");
    } else if (has("failed to read sensor ID")) {
        if (!g_story.any_answer)
            g_story.add("no sensor answered on the bus (every read gave 0: is a --bus-model "
                        "needed?)");
        else
            g_story.add("the sensor answered with an id the driver does not accept (" +
                        g_story.id_reads + ")");
    } else if (has("open fail")) {
        g_story.add("the configuration could not be loaded");
    } else if (has("does not exist.")) {
        // Takes the word between the first and second space as the key.
        std::string key = text.substr(text.find(' ') + 1);
        key = key.substr(0, key.find(' '));
        g_story.add("no " + key + ", so no further section");
    }
    // Copied log text can end in a newline, which would otherwise split the one-line reason or sit
    // before the next "; ".
    while (!g_story.reasons.empty() && g_story.reasons.back() == '\n')
        g_story.reasons.pop_back();
}

void story_stream(const std::string &line)
{
    const std::string failed = "Failed to load ";
    if (!g_story.active || line.compare(0, failed.size(), failed) != 0)
        return;
    std::string why = g_story.refused.empty() ? "the loader refused it" : g_story.refused;
    // Must run before the comparison below, which matches the whole string.
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    if (why == "No such file or directory")
        why = "no such plug-in";
    g_story.add("plug-in " + line.substr(failed.size()) + ": " + why);
    // Cleared so that the next plug-in without a logged refusal does not inherit this one's.
    g_story.refused.clear();
}

}  // namespace

void timeline(const char *kind, const std::string &text)
{
    // One line per event: inner newlines of a log text become spaces, outer ones are dropped.
    std::string t = text;
    while (!t.empty() && t.front() == '\n')
        t.erase(t.begin());
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    for (char &c : t)
        if (c == '\n')
            c = ' ';
    printf("%04u %-6s %s\n", ++g_seq, kind, t.c_str());
    // Pushes each line out at once, so a crash later does not lose it when standard output is a
    // buffered pipe.
    fflush(stdout);
}

void story_read(uint16_t reg, uint16_t value)
{
    if (!g_story.active)
        return;
    char buf[32];
    // Builds a list such as "read 0x0001=0x12 0x0002=0x34"; only the first entry since power-up
    // carries "read".
    snprintf(buf, sizeof buf, "%s0x%04x=0x%02x", g_story.id_reads.empty() ? "read " : " ", reg,
             value);
    g_story.id_reads += buf;
    // Stays true after one nonzero value, until the next power-up message resets it.
    g_story.any_answer |= value != 0;
}

void platform_event(IspEventKind kind, int prio, const char *text, void *)
{
    if (kind == ISP_EVENT_LOG) {
        story_log(text);
        timeline("log", std::string(1, letter(prio)) + " " + text);
    }
    else if (kind == ISP_EVENT_KMSG)
        timeline("marker", text);
    else {
        const char *failed = strstr(text, "-> failed: ");
        if (g_story.active && failed && strncmp(text, "IspSysDlOpen(", 13) == 0)
            g_story.refused = failed + strlen("-> failed: ");
        timeline("call", text);
    }
}

ssize_t stream_write(void *, const char *buf, size_t size)
{
    // A write may end mid-line: "ab\ncd" emits "ab" and holds "cd" until a later call brings its
    // newline.
    for (size_t i = 0; i < size; ++i) {
        if (buf[i] == '\n') {
            story_stream(g_stream_line);
            timeline("stream", g_stream_line);
            g_stream_line.clear();
        } else {
            g_stream_line += buf[i];
        }
    }
    // Reports the full size, since stdio takes a short count as a write error.
    return static_cast<ssize_t>(size);
}

void story_begin() { g_story.active = true; }

// Only stops the collecting; the reasons stay readable afterwards.
void story_end() { g_story.active = false; }

const std::string &story_reasons() { return g_story.reasons; }

}  // namespace ispsim
