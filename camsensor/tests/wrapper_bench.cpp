// One wrapper call (slot check, handle lock, driver call, unlock) against a direct call of the
// same driver slot, on one thread and on four threads sharing the handle. Prints ns per call and
// the ratio; asserts nothing.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "host_fixture.h"

namespace {

double now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

struct Job {
    SensorHandle *h;
    bool wrapper;
    long calls;
    pthread_barrier_t *start;
    double ns;
};

void *loop(void *arg)
{
    auto *j = static_cast<Job *>(arg);
    SensorHandle *h = j->h;
    CusSensorHandle *cus = h->cus_sensor_handle;
    uint32_t v = 0;
    pthread_barrier_wait(j->start);
    double t0 = now_ns();
    if (j->wrapper) {
        for (long i = 0; i < j->calls; ++i)
            h->sen_GetAEGain(h, &v);
    } else {
        for (long i = 0; i < j->calls; ++i)
            cus->GetAEGain(cus, &v);
    }
    j->ns = (now_ns() - t0) / static_cast<double>(j->calls);
    return nullptr;
}

// ns per call as each thread sees it, averaged over the threads.
double measure(SensorHandle *h, bool wrapper, int threads, long calls)
{
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, static_cast<unsigned>(threads));
    std::vector<Job> jobs(static_cast<size_t>(threads), Job{h, wrapper, calls, &start, 0});
    std::vector<pthread_t> ids(static_cast<size_t>(threads));
    for (int i = 0; i < threads; ++i)
        pthread_create(&ids[static_cast<size_t>(i)], nullptr, loop, &jobs[static_cast<size_t>(i)]);
    double sum = 0;
    for (int i = 0; i < threads; ++i) {
        pthread_join(ids[static_cast<size_t>(i)], nullptr);
        sum += jobs[static_cast<size_t>(i)].ns;
    }
    pthread_barrier_destroy(&start);
    return sum / threads;
}

} // namespace

int main(int argc, char **argv)
{
    long calls = argc > 1 ? atol(argv[1]) : 2000000;
    TestHost host;
    host.write_config("[SENSOR1]\nLIB = drv_bench.so\nIQ_FILE_NAME = b.xml\n");
    SensorHandle *h = nullptr;
    if (camsensor_probe(&h, host.ops(), host.ctx()) != 0) {
        fprintf(stderr, "bench: probe failed\n");
        return 1;
    }
    measure(h, true, 1, calls / 10); // warm up
    printf("%-22s %12s %12s %8s\n", "GetAEGain", "direct ns", "wrapper ns", "ratio");
    for (int threads : {1, 4}) {
        double direct = measure(h, false, threads, calls);
        double wrapped = measure(h, true, threads, calls);
        printf("%-22s %12.1f %12.1f %8.2f\n", threads == 1 ? "uncontended, 1 thread" : "4 threads",
               direct, wrapped, wrapped / direct);
    }
    camsensor_release(h);
    return 0;
}
