// The frame path on the card model with a capture time of 0: the read-out beside a
// plain copy of the same number of bytes, the show (copy and draw, offscreen), and one
// whole live-view tick.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "app/error_box.h"
#include "bench/card_fixture.h"
#include "app/tform1.h"
#include "frame/frame_buffer.h"

namespace {

void BM_ReadFrameMemory(benchmark::State& state)
{
    ModelAtBase card;
    for (auto _ : state) {
        card.ReadOut();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_ReadFrameMemory)->Unit(benchmark::kMicrosecond);

void BM_MemcpyFrame(benchmark::State& state)
{
    std::vector<uint8_t> from(FrameMemory::kBytes, 0x5A), to(FrameMemory::kBytes);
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
        form = std::make_unique<TForm1>(&opened);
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
    GrabFrame(w.bus);
    ReadFrameInto(w.bus, w.form->FrameBuffer, false);
    for (auto _ : state) w.form->ShowFrame();
}
BENCHMARK(BM_ShowFrame)->Unit(benchmark::kMicrosecond);

void BM_LiveViewTick(benchmark::State& state)
{
    Window w;
    w.form->RadioButton2->setChecked(true);  // the moving picture
    // A tick from its start to the frame shown: the engine's capture and read-out, the
    // hand-over to the window's thread, and the show.
    w.form->Timer1->start(1'000'000);
    for (auto _ : state) {
        w.form->Timer1Timer();
        while (w.form->liveFrameAsked()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    w.form->Timer1->stop();
}
BENCHMARK(BM_LiveViewTick)->Unit(benchmark::kMicrosecond);

}  // namespace
