// The frame path on the card model with a capture time of 0: the read-out beside a
// plain copy of the same number of bytes, the show (copy and draw, offscreen), and one
// whole live-view tick.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "app/error_box.h"
#include "bench/card_fixture.h"
#include "app/tform1.h"
#include "frame/frame_buffer.h"

namespace {

void BM_ReadFrameMemory(benchmark::State& state)
{
    ModelAtBase card;
    for (auto _ : state) {
        ReadFrameIntoBuffer(false);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadFrameMemory)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state)
{
    std::vector<uint8_t> from(sizeof FrameBuffer, 0x5A), to(sizeof FrameBuffer);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);

struct Window : ModelAtBase {
    Window()
    {
        error_box::SetRecorder([](const QString&, const QString& text) {
            std::fprintf(stderr, "error: %s\n", qUtf8Printable(text));
        });
        form = std::make_unique<TForm1>();
        form->show();
    }
    ~Window()
    {
        form.reset();
        error_box::SetRecorder({});
    }
    std::unique_ptr<TForm1> form;
};

void BM_ShowFrame(benchmark::State& state)
{
    Window w;
    GrabFrame();
    ReadFrameIntoBuffer(false);
    for (auto _ : state) w.form->ShowFrame();
}
BENCHMARK(BM_ShowFrame)->Unit(benchmark::kMicrosecond);

void BM_LiveViewTick(benchmark::State& state)
{
    Window w;
    w.form->RadioButton2->setChecked(true);  // the moving picture
    for (auto _ : state) w.form->Timer1Timer();
}
BENCHMARK(BM_LiveViewTick)->Unit(benchmark::kMicrosecond);

}  // namespace
