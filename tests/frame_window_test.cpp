// Grab, read-out, show and the live view in the window, on the card model.

#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTimer>
#include <chrono>
#include <cstring>

#include "app/frame_bitmap.h"
#include "decoder/decoder_control.h"
#include "frame/frame_buffer.h"
#include "support/window_fixture.h"

namespace {

QRgb Expected565(uint16_t px)
{
    const int r = px >> 11, g = (px >> 5) & 0x3F, b = px & 0x1F;
    return qRgb((r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2));
}

bool IsTime(const QString& text)
{
    return QRegularExpression(QStringLiteral("^(0|[1-9][0-9]*)  mS$")).match(text).hasMatch();
}

class FrameWindow : public WindowTest {
protected:
    void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    QImage Screen() { return form->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // Compares the window's picture area with FrameBuffer, pixel by pixel.
    ::testing::AssertionResult ShowsFrameBuffer(const QImage& screen)
    {
        for (int y = 0; y < kFrameHeight; ++y)
            for (int x = 0; x < kFrameWidth; ++x)
                if (screen.pixel(2 + x, 2 + y) != Expected565(form->FrameBuffer[y][x]))
                    return ::testing::AssertionFailure() << "differs at x " << x << ", y " << y;
        return ::testing::AssertionSuccess();
    }
};

// A card present at start-up that never finishes a capture.
class BusyCard : public FrameWindow {
protected:
    void SetUp() override
    {
        FrameWindow::SetUp();
        UseScriptedCard(0x93, 0x00);
    }
};

TEST_F(FrameWindow, GrabReadOutAndShowPutTheFrameInTheWindow)
{
    TForm1& f = Open();
    f.show();
    Click(f.Button2);
    Click(f.Button3);
    EXPECT_TRUE(IsTime(f.Label2->text())) << f.Label2->text().toStdString();
    EXPECT_EQ(f.Label1->text(), "Czas odzytu pam.");
    EXPECT_EQ(f.Label4->text(), "");
    Click(f.Button4);
    EXPECT_TRUE(IsTime(f.Label4->text())) << f.Label4->text().toStdString();
    EXPECT_TRUE(ShowsFrameBuffer(Screen()));
    EXPECT_TRUE(errors.empty());

    // The picture survives the window being covered and repainted.
    f.hide();
    f.show();
    f.repaint();
    EXPECT_TRUE(ShowsFrameBuffer(Screen()));

    // FrameBitmap holds the shown frame, bottom-up.
    uint16_t px;
    std::memcpy(&px, FrameBitmap->pixels.data() + (569 - 10) * 1440 + 2 * 20, 2);
    EXPECT_EQ(px, form->FrameBuffer[10][20]);
}

TEST_F(FrameWindow, ShowBeforeAnyReadOutPaintsBlack)
{
    TForm1& f = Open();  // the card's frame memory is zero at start
    f.show();
    const QColor background = f.palette().color(QPalette::Window);
    EXPECT_EQ(Screen().pixelColor(300, 300), background);  // nothing drawn yet
    Click(f.Button4);
    const QImage screen = Screen();
    for (QPoint p : {QPoint(2, 2), QPoint(721, 571), QPoint(360, 285)}) EXPECT_EQ(screen.pixel(p), qRgb(0, 0, 0));
    EXPECT_EQ(screen.pixelColor(1, 1), background);
    EXPECT_EQ(screen.pixelColor(722, 300), background);
}

TEST_F(FrameWindow, ReadOutAloneLeavesTheBitmapAsItWas)
{
    TForm1& f = Open();
    Click(f.Button2);
    Click(f.Button3);
    EXPECT_TRUE(*FrameBitmap == Bitmap::CreateFrame());  // still white
}

TEST_F(BusyCard, FailedGrabIsReportedAndNothingHangs)
{
    TForm1& f = Open();
    Click(f.Button2);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].startsWith("The card did not finish capturing a frame")) << errors[0].toStdString();
}

TEST_F(FrameWindow, LiveViewStateTable)
{
    TForm1& f = Open();
    f.show();
    QTimer& t = *f.Timer1;
    Click(f.Button7);  // STOP while off: nothing
    EXPECT_FALSE(t.isActive());
    Click(f.Button6);
    EXPECT_TRUE(t.isActive());
    QTest::qWait(60);
    const int remaining = t.remainingTime();
    Click(f.Button6);  // START again: the period runs on
    EXPECT_TRUE(t.isActive());
    EXPECT_LE(t.remainingTime(), remaining);
    Click(f.Button7);
    EXPECT_FALSE(t.isActive());

    QTest::mouseClick(&f, Qt::LeftButton, {}, QPoint(300, 300));  // on the picture
    EXPECT_TRUE(t.isActive());
    QTest::mouseClick(f.Label3, Qt::LeftButton);
    QTest::mouseClick(f.Button4, Qt::LeftButton);
    EXPECT_TRUE(t.isActive());
    QTest::mouseClick(&f, Qt::LeftButton, {}, QPoint(300, 300));
    EXPECT_FALSE(t.isActive());
}

TEST_F(FrameWindow, TicksGrabReadAndShow)
{
    TForm1& f = Open();
    f.show();
    Click(f.RadioButton2);  // the moving picture
    Click(f.Button6);
    QTRY_VERIFY_WITH_TIMEOUT(IsTime(f.Label4->text()), 2000);
    f.Label2->setText("");
    QTRY_VERIFY_WITH_TIMEOUT(IsTime(f.Label2->text()), 2000);
    Click(f.Button7);
    EXPECT_TRUE(ShowsFrameBuffer(Screen()));
    EXPECT_TRUE(errors.empty());
}

TEST_F(FrameWindow, HalfPictureTakesEffectAtTheNextTick)
{
    TForm1& f = Open();
    Click(f.RadioButton2);  // diagonal stripes: neighbouring rows differ
    f.Timer1->start(1'000'000);  // on, ticked by hand
    const auto tick = [&] {
        f.Timer1Timer();
        QTRY_VERIFY_WITH_TIMEOUT(!f.liveFrameAsked(), 5000);
    };
    tick();
    EXPECT_NE(std::memcmp(f.FrameBuffer[0], f.FrameBuffer[1], sizeof f.FrameBuffer[0]), 0);
    Click(f.po);  // no event of its own, nothing on the bus
    tick();
    for (int row = 0; row < kFrameHeight; row += 2)
        ASSERT_EQ(std::memcmp(f.FrameBuffer[row], f.FrameBuffer[row + 1], sizeof f.FrameBuffer[0]), 0) << row;
    f.Button7Click();
}

// On the card's slow bus a frame takes about 0.35 s, nearly all of it the read-out on
// the engine's thread: meanwhile the window keeps answering (its timers run, it
// repaints), and STOP ends the capture at once, leaving the card idle.
TEST_F(FrameWindow, OnTheSlowBusTheWindowAnswersDuringAReadOutAndStopsAtOnce)
{
    model.SetBusPace(sim::BusPace::Isa);
    TForm1& f = Open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    Click(f.Button6);
    QTRY_VERIFY_WITH_TIMEOUT(IsTime(f.Label4->text()), 5000);  // the first frame is shown
    // The next capture (at the next tick), and into its read-out: a frame is ~0.35 s.
    QTRY_VERIFY_WITH_TIMEOUT(f.engine().Busy(), 2000);
    QTest::qWait(50);

    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            paints += event->type() == QEvent::Paint;
            return false;
        }
    } counter;
    f.installEventFilter(&counter);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++ticks;
        f.update();
    });
    ticker.start(10);
    QTest::qWait(200);
    ticker.stop();
    f.removeEventFilter(&counter);
    EXPECT_TRUE(f.engine().Busy()) << "the read-out was over before the look";
    // Were the read-out on this thread, neither would happen at all until it ended.
    EXPECT_GE(ticks, 2) << "the window's event loop stalled";
    EXPECT_GE(counter.paints, 1) << "the window did not repaint";

    const auto start = std::chrono::steady_clock::now();
    Click(f.Button7);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(f.engine().Busy());
    EXPECT_LT(took, std::chrono::milliseconds(150));  // a generous bound; the benchmark measures it
    EXPECT_TRUE(errors.empty());
}

// A scroll bar moved 30 times during the live view: every write lands between two
// read-outs, never inside one, and the last position is what the decoder holds.
TEST_F(FrameWindow, ControlsMovedDuringTheLiveViewLandBetweenFrames)
{
    TForm1& f = Open();
    f.show();
    Click(f.Button6);
    QTRY_VERIFY_WITH_TIMEOUT(IsTime(f.Label4->text()), 5000);
    for (int position = 100; position < 130; ++position) {
        f.jas->setValue(position);
        QTest::qWait(7);
    }
    Click(f.Button7);
    // STOP abandons the frame in progress; the writes still queued run after it.
    QTRY_VERIFY_WITH_TIMEOUT(!f.engine().Busy(), 5000);
    EXPECT_EQ(model.decoder().Register(kRegBrightness), 129);
    const I2CTraffic i2c = CountI2CTraffic(ports.log);
    EXPECT_EQ(i2c.insideReadOut, 0) << "an I2C access inside a read-out";
    EXPECT_GE(i2c.transactions, 18 + 30);  // start-up, then every move
    EXPECT_TRUE(errors.empty());
}

TEST_F(BusyCard, FailingTickKeepsTheLiveViewOnWithoutStackingBoxes)
{
    TForm1& f = Open();
    size_t statusReadsDuringBox = 0;
    error_box::SetRecorder([&](const QString&, const QString& text) {
        errors.push_back(text);
        // The box stays up for a while; ticks that fall due meanwhile must not grab.
        const size_t before = scripted.Count(PortAccess::R8, 0x320);
        QTest::qWait(500);
        statusReadsDuringBox += scripted.Count(PortAccess::R8, 0x320) - before;
    });
    f.Button6Click();
    QTRY_COMPARE_WITH_TIMEOUT(errors.size(), size_t{2}, 3000);  // a later tick tries again
    f.Button7Click();
    EXPECT_EQ(statusReadsDuringBox, 0u);
    EXPECT_TRUE(errors[0].startsWith("The card did not finish capturing a frame"));
}

}  // namespace
