// Threaded use of libquorel, as the ISP service's threads use it. A plain program (no test
// framework), so that it also runs unsanitized under helgrind. Exit status 0 when every check
// holds; each failed check is printed.
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_fixture.h"

namespace {

struct TestDriverState {
    int inits, releases, overlaps, calls, poweron, poweroff;
    uint32_t orien;
    int orien_calls;
    uint32_t pattern, video_mode;
    int32_t fps;
    uint32_t us, gain, gain_cal, notify, cali_a, cali_b;
    int global_overlaps;
};

int g_failures = 0;

#define CHECK(cond, ...)                                                                          \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            fprintf(stderr, "FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond);                     \
            fprintf(stderr, __VA_ARGS__);                                                         \
            fputc('\n', stderr);                                                                  \
            ++g_failures;                                                                         \
        }                                                                                         \
    } while (0)

constexpr int kRounds = 150;

pthread_barrier_t g_start;

struct Shared {
    TestHost *host;
    SensorHandle *handle;
    SensorHandle *probed[8];
    int rc[8];
};

// Each thread calls one wrapper only, so that nothing but the handle's lock orders its driver
// calls against the other threads' (a race detector then sees any wrapper that skips the lock).
constexpr int kWrapperThreads = 9;

struct WrapperJob {
    Shared *s;
    int which;
};

void *wrapper_thread(void *arg)
{
    auto *job = static_cast<WrapperJob *>(arg);
    SensorHandle *h = job->s->handle;
    pthread_barrier_wait(&g_start);
    for (int i = 0; i < kRounds; ++i) {
        uint32_t v = 0, n = static_cast<uint32_t>(i);
        switch (job->which) {
        case 0: h->sen_SetAEUSecs(h, 1000u + n); break;
        case 1: h->sen_SetAEGain(h, 1024u + n); break;
        case 2: h->sen_AEStatusNotify(h, n & 1u); break;
        case 3: h->sen_GetAEUSecs(h, &v); break;
        case 4: h->sen_SetOrien(h, n & 3u); break;
        case 5: h->sen_GetOrien(h, &v); break;
        case 6:
            if (i % 8 == 0)
                h->sen_RegIQHandle(h, job->s->host->iq());
            h->sen_SetVideoRes(h, 0);
            if (i % 8 == 4)
                h->sen_UnRegIQHandle(h);
            break;
        case 7: h->sen_SetAEGain_cal(h, 2048u + n); break;
        default:
            h->sen_GetAEGain(h, &v);
            h->sen_CustSetWBGain(h, 1, 2); // empty slot: no lock taken
            break;
        }
    }
    return nullptr;
}

void *probe_thread(void *arg)
{
    auto *slot = static_cast<std::pair<Shared *, int> *>(arg);
    Shared *s = slot->first;
    pthread_barrier_wait(&g_start);
    s->rc[slot->second] = camsensor_probe(&s->probed[slot->second], s->host->ops(), s->host->ctx());
    return nullptr;
}

void *probe_release_thread(void *arg)
{
    auto *s = static_cast<Shared *>(arg);
    pthread_barrier_wait(&g_start);
    for (int i = 0; i < 20; ++i) {
        SensorHandle *h = nullptr;
        if (camsensor_probe(&h, s->host->ops(), s->host->ctx()) == 0)
            camsensor_release(h); // may be the other thread's handle: then one of the two frees it
    }
    return nullptr;
}

void run_threads(int n, void *(*fn)(void *), std::vector<void *> args)
{
    pthread_barrier_init(&g_start, nullptr, static_cast<unsigned>(n));
    std::vector<pthread_t> ids(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        pthread_create(&ids[static_cast<size_t>(i)], nullptr, fn, args[static_cast<size_t>(i)]);
    for (auto id : ids)
        pthread_join(id, nullptr);
    pthread_barrier_destroy(&g_start);
}

} // namespace

int main()
{
    TestHost host;
    host.write_config("[SENSOR1]\nLIB = drv_good.so\nIQ_FILE_NAME = t.xml\n");
    // Hold the plug-in open ourselves, so its state outlives every probe and release.
    std::string path = std::string(QUOREL_PLUGIN_DIR) + "/drv_good.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW);
    CHECK(lib != nullptr, "%s", dlerror());
    if (!lib)
        return 1;
    auto *st = static_cast<TestDriverState *>(dlsym(lib, "test_driver_state"));
    int32_t blocks = isp_platform_live_blocks();
    Shared s{&host, nullptr, {}, {}};

    // Many threads on the wrappers of one handle: the driver never sees two calls at once.
    CHECK(camsensor_probe(&s.handle, host.ops(), host.ctx()) == 0, "probe");
    std::vector<WrapperJob> jobs;
    for (int i = 0; i < kWrapperThreads; ++i)
        jobs.push_back({&s, i});
    std::vector<void *> job_args;
    for (auto &job : jobs)
        job_args.push_back(&job);
    run_threads(kWrapperThreads, wrapper_thread, job_args);
    CHECK(st->overlaps == 0, "%d overlapping driver calls on one handle", st->overlaps);
    CHECK(st->calls >= kWrapperThreads * kRounds, "only %d driver calls", st->calls);
    camsensor_release(s.handle);

    // Concurrent probes: one handle for all, one plug-in load, one driver init.
    uint32_t loads = isp_platform_dlopen_calls();
    int inits = st->inits;
    std::vector<std::pair<Shared *, int>> slots;
    for (int i = 0; i < 8; ++i)
        slots.push_back({&s, i});
    std::vector<void *> args;
    for (auto &slot : slots)
        args.push_back(&slot);
    run_threads(8, probe_thread, args);
    for (int i = 0; i < 8; ++i) {
        CHECK(s.rc[i] == 0, "probe %d returned %d", i, s.rc[i]);
        CHECK(s.probed[i] == s.probed[0], "probe %d returned another handle", i);
    }
    CHECK(isp_platform_dlopen_calls() - loads == 1, "%u plug-in loads",
          isp_platform_dlopen_calls() - loads);
    CHECK(st->inits - inits == 1, "%d driver inits", st->inits - inits);
    camsensor_release(s.probed[0]);

    // Probes and releases from two threads: never inside the driver at the same time.
    run_threads(2, probe_release_thread, std::vector<void *>(2, &s));
    CHECK(st->global_overlaps == 0, "%d overlapping driver entries", st->global_overlaps);
    CHECK(isp_platform_live_libraries() == 0, "%d plug-ins still loaded",
          isp_platform_live_libraries());
    CHECK(isp_platform_live_blocks() == blocks, "%d blocks not freed",
          isp_platform_live_blocks() - blocks);
    CHECK(st->inits == st->releases, "driver inits %d against releases %d", st->inits,
          st->releases);

    dlclose(lib);
    if (g_failures == 0)
        printf("camsensor threads: OK\n");
    return g_failures == 0 ? 0 : 1;
}
