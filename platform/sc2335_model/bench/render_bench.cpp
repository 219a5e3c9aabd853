// Frame rendering speed of the SC2335 model, printed, not asserted: one 1920x1080 frame with
// noise against a memcpy of the same frame buffer (the floor), frames per second on one core.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sc2335_model/render.h"

using namespace sc2335model;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 120;
    if (frames < 1) {
        std::fprintf(stderr, "usage: sc2335_render_bench [FRAMES]\n");
        return 2;
    }
    const size_t n = size_t(kFrameWidth) * kFrameHeight;
    std::vector<uint16_t> a(n, 1), b(n);
    SceneConfig scene;
    scene.motion = 2;
    Renderer renderer(scene);
    Exposure e;
    e.exposure_us = 15000;
    e.gain = 2;
    renderer.render(e, 0, b.data());  // warm the caches and pages

    auto t0 = Clock::now();
    for (int f = 1; f <= frames; ++f) renderer.render(e, f, b.data());
    const double render_s = std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    for (int f = 1; f <= frames; ++f) {
        a[f % n] = static_cast<uint16_t>(f);
        std::memcpy(b.data(), a.data(), n * sizeof a[0]);
    }
    const double copy_s = std::chrono::duration<double>(Clock::now() - t0).count();
    volatile uint16_t sink = b[n / 2];
    (void)sink;

    std::printf("render 1920x1080 with noise: %8.1f frames/s (%.2f ms per frame)\n",
                frames / render_s, 1e3 * render_s / frames);
    std::printf("memcpy of the frame buffer:  %8.1f frames/s (%.2f ms per frame)\n",
                frames / copy_s, 1e3 * copy_s / frames);
    std::printf("render / memcpy time: %.1fx; goal at least 60 frames/s\n", render_s / copy_s);
    return 0;
}
