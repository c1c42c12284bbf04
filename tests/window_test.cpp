// The main window: its controls, start-up in both branches, the refused-port path,
// the trace of a start-up, how a click on the form is told apart, and the error box.

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <climits>
#include <fstream>

#include "app/frame_bitmap.h"
#include "card/hardware_backend.h"
#include "capture/card.h"
#include "support/window_fixture.h"

namespace {

// One expected control of the form. The kind is compared with the exact class name in the
// meta-object, so a subclass with its own meta-object would not match its base class here.
struct ControlRow {
    const char* name;
    const char* kind;
    const char* parent;
    // UTF-8 text. An empty caption also takes the row out of the two tests that measure captions,
    // since they skip such rows.
    const char* caption;
    // Relative to the parent, not to the form: RadioButton1 at 8,16 inside GroupBox1 at 728,344
    // stands at 736,360 on the form.
    QRect geometry;
};

// The list has to be complete, because its length is compared with the number of widgets found
// under the form. A new control needs a row here, and a caption in it is then measured as well.
// The widths given for labels are not compared.
const ControlRow kControls[] = {
    {"Button1", "QPushButton", "TForm1", "Init. dekodera", {728, 8, 89, 17}},
    {"Button2", "QPushButton", "TForm1", "Zlap klatke", {728, 32, 89, 25}},
    {"Button3", "QPushButton", "TForm1", "Wpisz do pamieci", {728, 64, 89, 25}},
    {"Button4", "QPushButton", "TForm1", "Wyswietl", {728, 96, 89, 25}},
    {"Button12", "QPushButton", "TForm1", "Drukowanie", {728, 129, 89, 15}},
    {"Label6", "QLabel", "TForm1", "Jasnosc", {728, 152, 39, 13}},
    {"jas", "QScrollBar", "TForm1", "", {728, 168, 81, 17}},
    {"Label7", "QLabel", "TForm1", "Kontrast", {728, 192, 39, 13}},
    {"kon", "QScrollBar", "TForm1", "", {728, 208, 81, 17}},
    {"Label8", "QLabel", "TForm1", "Nasycenie", {728, 232, 50, 13}},
    {"nas", "QScrollBar", "TForm1", "", {728, 248, 81, 17}},
    {"Button6", "QPushButton", "TForm1", "START", {728, 280, 89, 25}},
    {"Button7", "QPushButton", "TForm1", "STOP", {728, 312, 89, 25}},
    {"GroupBox1", "QGroupBox", "TForm1", "INPUT", {728, 344, 89, 89}},
    {"RadioButton1", "QRadioButton", "GroupBox1", "KAN1", {8, 16, 49, 17}},
    {"RadioButton2", "QRadioButton", "GroupBox1", "KAN2", {8, 32, 49, 17}},
    {"RadioButton3", "QRadioButton", "GroupBox1", "KAN3", {8, 48, 49, 17}},
    {"RadioButton4", "QRadioButton", "GroupBox1", "KAN4", {8, 64, 49, 17}},
    {"Button5", "QPushButton", "TForm1", "SAVE", {728, 440, 89, 17}},
    {"Button9", "QPushButton", "TForm1", "LOAD", {728, 464, 89, 17}},
    {"Label1", "QLabel", "TForm1", "Czas odzytu pam.", {728, 488, 83, 13}},
    {"Label2", "QLabel", "TForm1", "", {728, 504, 3, 13}},
    {"Label3", "QLabel", "TForm1", "Czas wyswietlania", {728, 520, 85, 13}},
    {"Label4", "QLabel", "TForm1", "", {728, 536, 3, 13}},
    {"svhs", "QCheckBox", "TForm1", "S-VIDEO", {736, 552, 73, 17}},
    {"po", "QCheckBox", "TForm1", "p\u00f3lobraz", {736, 576, 65, 17}},
    {"Button13", "QPushButton", "TForm1", "SAVE JPG", {728, 600, 89, 17}},
    {"Label5", "QLabel", "TForm1", "Bajit I2C", {24, 584, 39, 13}},
    {"Label9", "QLabel", "TForm1", "Adres I2c", {304, 584, 45, 13}},
    {"i7", "QCheckBox", "TForm1", "i7", {24, 600, 33, 17}},
    {"i6", "QCheckBox", "TForm1", "i6", {56, 600, 33, 17}},
    {"i5", "QCheckBox", "TForm1", "i5", {88, 600, 33, 17}},
    {"i4", "QCheckBox", "TForm1", "i4", {120, 600, 33, 17}},
    {"i3", "QCheckBox", "TForm1", "i3", {152, 600, 33, 17}},
    {"i2", "QCheckBox", "TForm1", "i2", {184, 600, 33, 17}},
    {"i1", "QCheckBox", "TForm1", "i1", {216, 600, 33, 17}},
    {"i0", "QCheckBox", "TForm1", "i0", {248, 600, 33, 17}},
    {"ScrollBar1", "QScrollBar", "TForm1", "", {296, 600, 121, 17}},
    {"Button10", "QPushButton", "TForm1", "Zapisz I2c", {424, 600, 97, 17}},
    {"Button11", "QPushButton", "TForm1", "Odczytaj I2C", {528, 600, 83, 17}},
    {"Button8", "QPushButton", "TForm1", "Dek.status", {616, 600, 89, 17}},
};

// Push buttons, radio buttons and check boxes all go through QAbstractButton. A scroll bar falls
// through to a null QString, which compares equal to the empty caption of its row.
QString Caption(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    return {};
}

TEST_F(WindowTest, EveryControlHasItsNameKindParentCaptionAndPlace)
{
    TForm1& f = Open();
    EXPECT_EQ(f.size(), QSize(822, 618));
    EXPECT_EQ(f.pos(), QPoint(29, 33));
    for (const auto& row : kControls) {
        SCOPED_TRACE(row.name);
        auto* w = f.findChild<QWidget*>(QString::fromLatin1(row.name));
        // Stops the test at the first missing control, since the lines below dereference the
        // pointer.
        ASSERT_NE(w, nullptr);
        EXPECT_STREQ(w->metaObject()->className(), row.kind);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(Caption(w), QString::fromUtf8(row.caption));
        // The expected width comes from the size hint in the font actually used, with 3 pixels as
        // the least, so an empty label such as Label2 still has a size.
        if (qobject_cast<QLabel*>(w)) {
            // Labels keep their place and height and take the width of their caption.
            EXPECT_EQ(w->geometry(), QRect(row.geometry.topLeft(), QSize(std::max(w->sizeHint().width(), 3),
                                                                         row.geometry.height())));
        } else {
            EXPECT_EQ(w->geometry(), row.geometry);
        }
    }
    // findChildren searches recursively, so the radio buttons inside GroupBox1 count too. This
    // catches a widget added without a row in the table, which the loop above cannot notice.
    EXPECT_EQ(f.findChildren<QWidget*>().size(), std::size(kControls));
}

// Where the caption of each control may go, as its style draws it.
int CaptionRoom(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        QStyleOptionButton option;
        // Copies the widget's rectangle, state and font metrics into the option; the style
        // computes the room from these.
        option.initFrom(b);
        option.text = b->text();
        // Any button that is neither a push button nor a radio button is measured as a check box.
        // For the last two kinds the style leaves out the space of the indicator.
        const QStyle::SubElement element = qobject_cast<QPushButton*>(w)    ? QStyle::SE_PushButtonContents
                                           : qobject_cast<QRadioButton*>(w) ? QStyle::SE_RadioButtonContents
                                                                            : QStyle::SE_CheckBoxContents;
        return b->style()->subElementRect(element, &option, b).width();
    }
    if (auto* g = qobject_cast<QGroupBox*>(w)) {
        QStyleOptionGroupBox option;
        option.initFrom(g);
        option.text = g->title();
        // The style has to be told that the label is a part of this group box before it is asked
        // for the label's rectangle.
        option.subControls = QStyle::SC_GroupBoxLabel;
        return g->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, g).width();
    }
    // Reached by the labels: their room is the whole area inside the frame.
    return w->contentsRect().width();
}

TEST_F(WindowTest, EveryCaptionFitsTheRoomItsStyleGivesIt)
{
    TForm1& f = Open();
    const QString family = QFontInfo(f.font()).family();
    // The measured widths hold only for the font in use, so a substitute with other letter widths
    // should show up here by name and not as a row of puzzling width failures.
    EXPECT_TRUE(family == "MS Sans Serif" || family == "Liberation Sans") << family.toStdString();
    for (const auto& row : kControls) {
        if (!*row.caption) continue;
        SCOPED_TRACE(row.name);
        auto* w = f.findChild<QWidget*>(QString::fromLatin1(row.name));
        const int width = QFontMetrics(w->font()).horizontalAdvance(Caption(w));
        EXPECT_LE(width, CaptionRoom(w));
        // QRect::right() is x + width - 1. For Button1 that gives 728 + 89 - 1 = 816, against a
        // form width of 822.
        EXPECT_LE(w->geometry().right(), w->parentWidget()->width()) << "past the edge of its parent";
    }
}

TEST_F(WindowTest, ControlsStartInTheirFormState)
{
    TForm1& f = Open();
    // The upper end and the start value of each bar; the lower end and both steps are the same for
    // all four and are checked in the loop.
    const struct {
        QScrollBar* bar;
        int max, value;
    } bars[] = {{f.jas, 255, 128}, {f.kon, 127, 71}, {f.nas, 127, 64}, {f.ScrollBar1, 31, 0}};
    for (const auto& b : bars) {
        EXPECT_EQ(b.bar->minimum(), 0);
        EXPECT_EQ(b.bar->maximum(), b.max);
        EXPECT_EQ(b.bar->value(), b.value);
        EXPECT_EQ(b.bar->singleStep(), 1);
        EXPECT_EQ(b.bar->pageStep(), 1);
        EXPECT_EQ(b.bar->orientation(), Qt::Horizontal);
    }
    EXPECT_TRUE(f.RadioButton1->isChecked());
    for (QCheckBox* box : {f.svhs, f.po, f.i0, f.i1, f.i2, f.i3, f.i4, f.i5, f.i6, f.i7})
        EXPECT_FALSE(box->isChecked());
    // The live view must not run by itself after start-up. The interval is in milliseconds, so
    // once started it ticks about five times a second.
    EXPECT_FALSE(f.Timer1->isActive());
    EXPECT_EQ(f.Timer1->interval(), 200);
}

TEST_F(WindowTest, TabOrderFollowsTheForm)
{
    TForm1& f = Open();
    f.show();
    // Without an active window QApplication::focusWidget() is null, and the loop below
    // dereferences it.
    QApplication::setActiveWindow(&f);
    // These 28 names are the 41 rows of kControls less nine labels, the group box and three radio
    // buttons. Tab stops only at the checked button of an exclusive group, so RadioButton1 stands
    // for all four.
    const QStringList expected = {
        "Button1", "Button2", "Button3", "Button4", "jas",      "kon",      "nas",
        "Button6", "Button7", "Button8", "Button5", "Button9",  "RadioButton1", "i3",
        "i2",      "i1",      "i0",      "i4",      "i5",       "i6",       "i7",
        "ScrollBar1", "Button10", "Button11", "Button12", "Button13", "svhs", "po"};
    f.Button1->setFocus();
    QStringList visited;
    for (int i = 0; i < expected.size(); ++i) {
        // The name is taken before Tab is pressed, so the first entry is Button1 itself and the
        // target of the last Tab is not recorded.
        visited << QApplication::focusWidget()->objectName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(visited, expected);
}

TEST_F(WindowTest, TitleShowsTheCardAddressAndTheDecoderIsSetUpBeforeShowing)
{
    TForm1& f = Open();
    EXPECT_EQ(f.windowTitle(), QStringLiteral("  Karta zainstalowana pod adresem  -  $0320"));
    EXPECT_FALSE(f.isVisible());
    // 1566 writes in all. A change of input by radio button takes 87, as a later test checks, and
    // start-up takes 18 times as many.
    EXPECT_EQ(I2CWrites(), 18u * 87);
    EXPECT_TRUE(errors.empty());
    // Order: 3 0 2 0 on the command port, one status read, then the decoder.
    ASSERT_GE(ports.log.size(), 6u);
    // Only the first six accesses are compared, which the size check above makes possible. The
    // status read gives 0x90 here, while the test for a missing card answers 0x80; the two differ
    // in bit 0x10.
    EXPECT_EQ(std::vector<PortAccess>(ports.log.begin(), ports.log.begin() + 6),
              (std::vector<PortAccess>{{PortAccess::W8, 0x320, 3},
                                       {PortAccess::W8, 0x320, 0},
                                       {PortAccess::W8, 0x320, 2},
                                       {PortAccess::W8, 0x320, 0},
                                       {PortAccess::R8, 0x320, 0x90},
                                       {PortAccess::W8, 0x324, 3}}));
}

TEST_F(WindowTest, NoCardMeansNoTitleAddressAndNoI2CTraffic)
{
    RecordingBackend empty;  // reads 0xFF everywhere
    bool bitmapBeforeTest = false;
    // Runs in the middle of start-up, at the moment the card is looked for, and notes whether the
    // 720 x 570, 16-bit frame bitmap exists by then. The flag stays false if the port is never
    // read, so the check below also proves that the read took place.
    empty.read8 = [&](uint16_t) {
        bitmapBeforeTest = FrameBitmap && FrameBitmap->width == 720 && FrameBitmap->height == 570 &&
                           FrameBitmap->bitCount == 16;
        return uint8_t{0x80};
    };
    // Has to come before Open(), because the search for the card is part of opening the form.
    Plug(empty);
    TForm1& f = Open();
    EXPECT_EQ(f.windowTitle(), QStringLiteral("  Brak karty w systemie"));
    EXPECT_EQ(empty.Count(PortAccess::W8, 0x324), 0u);
    EXPECT_TRUE(bitmapBeforeTest);
    EXPECT_TRUE(errors.empty());
}

TEST_F(WindowTest, RefusedPortAccessIsExplainedAndTheCardTreatedAsAbsent)
{
    card::HardwarePortBackend hw;
    Plug(hw);
    TForm1& f = Open();
    // With the port right granted, none of the refusal texts below would apply, so the test ends
    // here.
    ASSERT_FALSE(hw.granted()) << "the test programs hold no port right";
    EXPECT_EQ(f.windowTitle(), QStringLiteral("  Brak karty w systemie"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].startsWith(
        "Direct access to the card's I/O ports 0x320-0x32B was refused: "))
        << errors[0].toStdString();
    // What can be done, as this machine allows: where no port access exists at all (no
    // ioperm in the kernel: these test machines), that, not a right to take; else how
    // to take it. The card model either way.
    if (errors[0].contains("(ioperm error 38)")) {
        EXPECT_TRUE(errors[0].contains("This machine grants no port access at all")) << errors[0].toStdString();
        EXPECT_FALSE(errors[0].contains("setcap")) << errors[0].toStdString();
    } else {
        EXPECT_TRUE(errors[0].contains("setcap cap_sys_rawio+ep")) << errors[0].toStdString();
    }
    EXPECT_TRUE(errors[0].contains("FRAMEGRAB_CARD=sim")) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].endsWith('.'));
    EXPECT_EQ(captions[0], QStringLiteral("framegrab"));
    // Controls still act (on an empty bus) without crashing.
    QTest::mouseClick(f.Button1, Qt::LeftButton);
    // One more than after start-up: the click on Button1 reports exactly one error of its own.
    EXPECT_EQ(errors.size(), 2u);
}

TEST_F(WindowTest, StartUpTraceOnTheCardModel)
{
    const std::string path = ::testing::TempDir() + "startup.trace";
    {
        // Declared in an inner block so that the card is destroyed, and its trace file finished,
        // before the file is read back below.
        capture::Card opened({.options = {.card = "sim", .tracePath = path}, .right = capture::PortRight::kAskInThread});
        Plug(opened.Backend());
        Open();
        // The form goes while its card is still plugged in, and the fixture's ports go back in
        // before the card is destroyed. In another order the form or the fixture could be left
        // using a dead backend.
        form.reset();
        Plug(ports);
    }
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
              (std::vector<std::string>{"W8 0x0320 0x03", "W8 0x0320 0x00", "W8 0x0320 0x02",
                                        "W8 0x0320 0x00", "R8 0x0320 0x90", "W8 0x0324 0x03"}));
    // Counts over the whole trace, not just its beginning: the status port is read once and not
    // polled again during start-up.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("R8 0x0320", 0) == 0; }),
              1);
    // The trace also covers the destruction of the form, so a different access made on closing
    // would show up as the last line.
    EXPECT_EQ(lines.back(), "W8 0x0324 0x03");
    std::remove(path.c_str());
}

TEST_F(WindowTest, OnlyAClickOnTheFormItselfCounts)
{
    TForm1& f = Open();
    f.show();
    int clicks = 0;
    // Count toggles of the live view (the click's effect) without letting ticks run.
    const auto click = [&](QWidget* target, QPoint at) {
        const bool before = f.Timer1->isActive();
        QTest::mouseClick(target, Qt::LeftButton, {}, at);
        clicks += f.Timer1->isActive() != before;
    };
    click(&f, {300, 300});  // the picture area
    EXPECT_EQ(clicks, 1);
    // Between the bar nas, which ends above y 265, and Button6, which begins at y 280.
    click(&f, {760, 272});  // free space in the control column
    EXPECT_EQ(clicks, 2);
    // Qt passes a mouse press that a label ignores on to its parent, so the form can receive these
    // clicks too and has to tell them from its own.
    click(f.Label6, {5, 5});
    // Inside the 89 x 89 box but clear of the radio buttons, which end before x 57.
    click(f.GroupBox1, {80, 80});
    click(f.Label4, {1, 1});
    EXPECT_EQ(clicks, 2);
    f.Timer1->stop();
}

TEST_F(WindowTest, SelectedRadioButtonClickedAgainRaisesNothing)
{
    TForm1& f = Open();
    // Drops the accesses made at start-up, so that the counts below belong to the clicks alone.
    ports.log.clear();
    QTest::mouseClick(f.RadioButton1, Qt::LeftButton);
    EXPECT_EQ(I2CWrites(), 0u);
    // The count was still 0 before this click, so the 87 writes come from this one change of
    // input.
    QTest::mouseClick(f.RadioButton2, Qt::LeftButton);
    EXPECT_EQ(I2CWrites(), 87u);
}

TEST_F(WindowTest, ErrorBoxAddsAFullStopAndNeverStacks)
{
    EXPECT_EQ(error_box::WithFullStop("Printing in progress"), "Printing in progress.");
    EXPECT_EQ(error_box::WithFullStop("Done."), "Done.");
    // Replaces the recorder with one that raises a second error from within the first. If Guard
    // showed it, the recorder would be entered again and "second." would join the list.
    error_box::SetRecorder([this](const QString&, const QString& text) {
        errors.push_back(text);
        error_box::Guard([] { throw std::runtime_error("second"); });  // while the first is up
    });
    error_box::Guard([] { throw std::runtime_error("first"); });
    // The full stop shows that Guard passes its text through WithFullStop as well.
    EXPECT_EQ(errors, std::vector<QString>{"first."});
    // The mark has to be cleared once the box is gone, or later errors would be dropped like the
    // nested one.
    EXPECT_FALSE(error_box::Showing());
}

}  // namespace

namespace {

// The card model's faults as the operator meets them: each step reports its own error
// once, and the window keeps answering.
TEST_F(WindowTest, ModelFaultsReachTheOperatorFromTheStepThatFailed)
{
    // One fault of the card model with what the operator should see at start-up and after each of
    // the two clicks.
    struct Case {
        const char* fault;
        const char* title;
        int startErrors;   // from the decoder set-up at start
        bool statusFails;  // "Dek.status"
        bool grabFails;    // "Zlap klatke"
    };
    // A silent decoder leaves the card itself detectable, so the title still has the address and a
    // grab still works. With no card the decoder set-up is skipped, hence no error at start
    // although both buttons fail later.
    const Case cases[] = {
        {"silent-decoder", "  Karta zainstalowana pod adresem  -  $0320", 1, true, false},
        {"stuck-busy", "  Karta zainstalowana pod adresem  -  $0320", 0, false, true},
        {"no-card", "  Brak karty w systemie", 0, true, true},
        {"no-signal", "  Karta zainstalowana pod adresem  -  $0320", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // Set before Open(), since the title and the start-up errors already depend on the fault.
        model.SetFaults(sim::ParseFaults(c.fault));
        errors.clear();
        TForm1& f = Open();
        EXPECT_EQ(f.windowTitle().toStdString(), c.title);
        EXPECT_EQ(errors.size(), static_cast<size_t>(c.startErrors));

        // Cleared before each step, so that an error is credited to the click that caused it and
        // not to an earlier one.
        errors.clear();
        QTest::mouseClick(f.Button8, Qt::LeftButton);
        EXPECT_EQ(!errors.empty(), c.statusFails);
        if (c.statusFails) {
            EXPECT_TRUE(errors.back().contains("no acknowledge")) << errors.back().toStdString();
        } else if (std::string(c.fault) == "no-signal") {
            // The status is shown as the button's own text, in place of its caption.
            EXPECT_EQ(f.Button8->text(), "64");
        }

        errors.clear();
        QTest::mouseClick(f.Button2, Qt::LeftButton);
        EXPECT_EQ(!errors.empty(), c.grabFails);
        if (c.grabFails) {
            EXPECT_TRUE(errors.back().startsWith("The card did not finish capturing a frame"));
        }

        // Still usable: the register panel answers a click at once.
        QTest::mouseClick(f.i0, Qt::LeftButton);
        // Only bit 0 is set, which gives 01. This relies on a fresh form in each round: on a
        // reused one the second click would clear i0 again.
        EXPECT_EQ(f.Label5->text(), "Bajt I2C  =  01");
        // The form is closed under the fault it was opened with; only then is the model restored
        // for the next round.
        form.reset();
        model.SetFaults({});
    }
}

}  // namespace

namespace {

// Columns that hold text in a picture: the left and right ends of the dark pixels.
std::pair<int, int> DarkExtent(const QImage& image, const QRect& area)
{
    // Start values beyond any column. If no pixel is dark they are returned as they are, and right
    // minus left is then hugely negative, so the lower bound in the test below fails.
    int left = INT_MAX, right = -1;
    // bottom() and right() of a QRect are the last row and column inside it, hence the inclusive
    // loops.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) < 100) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    return {left, right};
}

// The window as the X server shows it: every caption is drawn whole, as wide as the
// caption drawn alone in the same font. Runs on a real X server (tests/scripts/on_xvfb.sh).
TEST_F(WindowTest, OnTheXServerEveryCaptionIsDrawnWhole)
{
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs a real X server (xcb)";
    TForm1& f = Open();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    // An exposed window may not have all its painting on the screen yet, and the grab takes what
    // is there.
    QTest::qWait(300);
    const QImage shot = f.screen()->grabWindow(f.winId()).toImage();
    // The control positions are used as pixel positions in the picture below, which is right only
    // while one widget unit is one pixel.
    ASSERT_EQ(shot.size(), f.size());
    shot.save(QString::fromStdString(::testing::TempDir() + "framegrab-window.png"));
    for (const auto& row : kControls) {
        if (!*row.caption) continue;
        SCOPED_TRACE(row.name);
        auto* w = f.findChild<QWidget*>(QString::fromLatin1(row.name));
        const QString caption = Caption(w);
        // The extra 20 pixels leave a margin of 10 at each end, matching the x of 10 in drawText,
        // so letters that reach slightly outside their advance width are not cut.
        QImage alone(QFontMetrics(w->font()).horizontalAdvance(caption) + 20, 40, QImage::Format_RGB32);
        alone.fill(Qt::white);
        QPainter painter(&alone);
        painter.setFont(w->font());
        painter.setPen(Qt::black);
        painter.drawText(10, 25, caption);
        // Painting has to be finished before the pixels of the image are read.
        painter.end();
        const auto [aloneLeft, aloneRight] = DarkExtent(alone, alone.rect());

        const int room = CaptionRoom(w);
        QRect area(w->mapTo(&f, QPoint(0, 0)), w->size());
        // Takes the last columns of the widget, as many as the room. With a right edge at 816 and
        // a room of 81, a push button gets columns 735 to 815, leaving out its edge column. The
        // top and bottom rows are dropped as well, so that border lines are not taken for text.
        if (qobject_cast<QAbstractButton*>(w))  // the caption's room, at the right of a box
            area = QRect(area.right() - room + 1 - (qobject_cast<QPushButton*>(w) ? 1 : 0), area.top() + 1, room,
                         area.height() - 2);
        // Only the title line is searched; further down the captions of the radio buttons would
        // count as dark pixels too.
        if (qobject_cast<QGroupBox*>(w)) area.setHeight(QFontMetrics(w->font()).height());
        const auto [left, right] = DarkExtent(shot, area);
        // A cut caption loses whole letters; a pixel or two more is where its letters
        // fall between pixels.
        EXPECT_GE(right - left, aloneRight - aloneLeft - 1) << "drawn " << left << ".." << right;
        // The upper bound catches other dark pixels in the area, such as a border. If the caption
        // alone spans 40, a span from 39 to 43 passes.
        EXPECT_LE(right - left, aloneRight - aloneLeft + 3) << "drawn " << left << ".." << right;
    }
}

}  // namespace
