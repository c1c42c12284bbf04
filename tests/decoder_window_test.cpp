// The decoder's controls and the register panel, from the window down to the card
// model's registers.

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>

#include "decoder/decoder_control.h"
#include "support/window_fixture.h"

namespace {

class DecoderWindow : public WindowTest {
protected:
    uint8_t Reg(uint8_t sub) { return model.decoder().Register(sub); }
    void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }
    QString AfterPrefix(QLabel* label, const char* prefix)
    {
        EXPECT_TRUE(label->text().startsWith(QString::fromLatin1(prefix))) << label->text().toStdString();
        return label->text().mid(static_cast<int>(strlen(prefix)));
    }
};

TEST_F(DecoderWindow, StartUpLeavesTheDecoderMatchingTheControls)
{
    // The decoder's start-up set as its data sheet gives it, written out here rather than
    // taken from the program's table, so a wrong value there fails this test.
    const struct {
        uint8_t sub, value;
    } startUp[] = {{0x00, 0x00}, {0x02, 0xC0}, {0x03, 0x33}, {0x04, 0x00}, {0x05, 0x00}, {0x06, 0xEB},
                   {0x07, 0xE0}, {0x08, 0x88}, {0x09, 0x01}, {0x0A, 0x80}, {0x0B, 0x47}, {0x0C, 0x40},
                   {0x0D, 0x00}, {0x0E, 0x01}, {0x10, 0x00}, {0x11, 0x0C}, {0x12, 0x00}, {0x13, 0x00}};
    // Every register starts from something else, so each write shows.
    for (int sub = 0; sub < 0x1F; ++sub) model.decoder().SetRegister(static_cast<uint8_t>(sub), 0x5A);
    Open();
    for (const auto& e : startUp) EXPECT_EQ(Reg(e.sub), e.value) << "register " << int(e.sub);
    EXPECT_EQ(Reg(0x01), 0x5A) << "0x01 is not in the start-up set";
    EXPECT_EQ(Reg(0x0F), 0x5A) << "0x0F is not in the start-up set";
    EXPECT_EQ(Reg(kRegInput), 0xC0);
    EXPECT_EQ(Reg(kRegBrightness), form->jas->value());
    EXPECT_EQ(Reg(kRegContrast), form->kon->value());
    EXPECT_EQ(Reg(kRegSaturation), form->nas->value());
}

TEST_F(DecoderWindow, ScrollBarsWriteTheirPositions)
{
    TForm1& f = Open();
    const struct {
        QScrollBar* bar;
        uint8_t reg;
        int position;
    } cases[] = {{f.jas, 0x0A, 255}, {f.jas, 0x0A, 0}, {f.jas, 0x0A, 127},
                 {f.kon, 0x0B, 127}, {f.kon, 0x0B, 0}, {f.nas, 0x0C, 127}, {f.nas, 0x0C, 0}};
    for (const auto& c : cases) {
        ports.log.clear();
        c.bar->setValue(c.position);
        EXPECT_EQ(Reg(c.reg), c.position);
        EXPECT_EQ(I2CWrites(), 87u);  // one whole transaction per change
    }
    // The operator's own moves: End key to the far right.
    f.show();
    QTest::keyClick(f.kon, Qt::Key_End);
    EXPECT_EQ(f.kon->value(), 127);
    EXPECT_EQ(Reg(0x0B), 0x7F);
}

TEST_F(DecoderWindow, InitDecoderRestoresTheTableButNotTheControls)
{
    TForm1& f = Open();
    f.jas->setValue(200);
    EXPECT_EQ(Reg(0x0A), 200);
    ports.log.clear();
    Click(f.Button1);
    EXPECT_EQ(I2CWrites(), 18u * 87);
    EXPECT_EQ(Reg(0x0A), 0x80);
    EXPECT_EQ(f.jas->value(), 200);
    f.jas->setValue(201);
    EXPECT_EQ(Reg(0x0A), 0xC9);
}

TEST_F(DecoderWindow, InputButtonsAndSVideo)
{
    TForm1& f = Open();
    // KAN3, S-video on, S-video off: input back to the KAN1 value, KAN3 still checked.
    Click(f.RadioButton3);
    EXPECT_EQ(Reg(0x02), 0xC2);
    Click(f.svhs);
    EXPECT_EQ(Reg(0x02), 0xC6);
    EXPECT_EQ(Reg(0x09), 0x81);
    Click(f.svhs);
    EXPECT_EQ(Reg(0x02), 0xC0);
    EXPECT_EQ(Reg(0x09), 0x01);
    EXPECT_TRUE(f.RadioButton3->isChecked());
    ports.log.clear();
    Click(f.RadioButton3);  // already checked: nothing
    EXPECT_EQ(I2CWrites(), 0u);
    Click(f.RadioButton4);
    EXPECT_EQ(Reg(0x02), 0xC3);

    // S-video on, then KAN2: input 0xC1, chroma stays 0x81, the box stays ticked.
    Click(f.svhs);
    Click(f.RadioButton2);
    EXPECT_EQ(Reg(0x02), 0xC1);
    EXPECT_EQ(Reg(0x09), 0x81);
    EXPECT_TRUE(f.svhs->isChecked());
}

TEST_F(DecoderWindow, StatusButtonShowsTheStatusInDecimal)
{
    TForm1& f = Open();
    for (const auto& [status, caption] : {std::pair<uint8_t, const char*>{0x05, "5"}, {0xFF, "255"}, {0x00, "0"}}) {
        model.decoder().SetStatusSource([s = status] { return s; });
        Click(f.Button8);
        EXPECT_EQ(f.Button8->text(), QString::fromLatin1(caption));
    }
}

TEST_F(DecoderWindow, PanelLabelsAfterBoxClicksAndWrites)
{
    TForm1& f = Open();
    EXPECT_EQ(f.Label5->text(), "Bajit I2C");
    EXPECT_EQ(f.Label9->text(), "Adres I2c");

    Click(f.i7);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "80");
    Click(f.Button10);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "128");
    EXPECT_EQ(Reg(0x00), 0x80);  // the scroll bar never moved: sub-address 0

    for (QCheckBox* box : {f.i6, f.i5, f.i4, f.i3, f.i2, f.i1, f.i0}) Click(box);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "FF");
    Click(f.Button10);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "255");

    for (QCheckBox* box : {f.i7, f.i6, f.i5, f.i4, f.i2, f.i1}) Click(box);  // leaves i3, i0
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "09");
    Click(f.Button10);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "9");
    Click(f.i3);
    Click(f.i0);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "00");
    Click(f.Button10);
    EXPECT_EQ(AfterPrefix(f.Label5, "Bajt I2C  =  "), "0");
    EXPECT_EQ(Reg(0x00), 0x00);
    // The label grew to show its text.
    EXPECT_GE(f.Label5->width(), f.Label5->sizeHint().width());

    f.ScrollBar1->setValue(31);
    EXPECT_EQ(AfterPrefix(f.Label9, "Adres I2C  =  "), "1F");
    f.ScrollBar1->setValue(10);
    EXPECT_EQ(AfterPrefix(f.Label9, "Adres I2C  =  "), "0A");
}

TEST_F(DecoderWindow, PanelWriteGoesToTheChosenRegisterAndMovesNoControl)
{
    TForm1& f = Open();
    f.ScrollBar1->setValue(0x0A);
    Click(f.i5);
    ports.log.clear();
    Click(f.Button10);
    EXPECT_EQ(I2CWrites(), 87u);
    EXPECT_EQ(Reg(0x0A), 0x20);
    EXPECT_EQ(f.jas->value(), 128);
}

TEST_F(DecoderWindow, ReadButtonShowsTheRegisterInHex)
{
    TForm1& f = Open();
    f.ScrollBar1->setValue(3);
    for (const auto& [value, caption] : {std::pair<uint8_t, const char*>{0x0A, "0A"}, {0xFF, "FF"}}) {
        model.decoder().SetRegister(3, value);
        Click(f.Button11);
        EXPECT_EQ(f.Button11->text(), QString::fromLatin1(caption));
    }
    // At 31 it reads the status register, in hex where "Dek.status" shows decimal.
    f.ScrollBar1->setValue(31);
    Click(f.Button11);
    Click(f.Button8);
    EXPECT_EQ(f.Button11->text(), "21");
    EXPECT_EQ(f.Button8->text(), "33");
    EXPECT_EQ(f.Label5->text(), "Bajit I2C");  // a read changes no other control
}

// A card whose decoder never answers: reported once, nothing shown that was not read.
class SilentDecoder : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        UseScriptedCard(0x90, 0xFF);
    }
};

TEST_F(SilentDecoder, StartUpReportsOnceAndStopsAtTheFirstWrite)
{
    TForm1& f = Open();
    EXPECT_EQ(f.windowTitle(), QStringLiteral("  Karta zainstalowana pod adresem  -  $0320"));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "The video decoder did not answer on the I2C bus: no acknowledge after "
                         "the address byte 0x48 while writing register 0x00.");
    // Start, address byte, ninth clock, then 1 and a stop: nothing of the 17 other writes.
    EXPECT_EQ(scripted.Count(PortAccess::W8, 0x324), 3u + 24 + 2 + 1 + 3);
    EXPECT_EQ(scripted.WritesTo(0x324).back(), 3);
}

TEST_F(SilentDecoder, FailedReadsLeaveTheCaptionsAlone)
{
    TForm1& f = Open();
    errors.clear();
    QTest::mouseClick(f.Button8, Qt::LeftButton);
    QTest::mouseClick(f.Button11, Qt::LeftButton);
    EXPECT_EQ(f.Button8->text(), "Dek.status");
    EXPECT_EQ(f.Button11->text(), "Odczytaj I2C");
    EXPECT_EQ(errors.size(), 2u);
}

}  // namespace
