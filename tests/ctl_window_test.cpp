// framegrab-ctl against the window: each command makes the same bus transactions as
// the window's control for it, and its files are the window's SAVE and SAVE JPG.

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <fstream>

#include "support/files.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/window_fixture.h"

namespace {

// Runs the command-line tool as a separate process and drives the window in this one, then
// compares what the two did. For bus traffic, ToolTransactions reads the tool's trace file and
// WindowTransactions formats the port log, so both sides become lists of text lines compared in
// order. For pictures, the saved files are compared byte by byte. Each side's start-up traffic is
// removed first: the tool's by position, the window's by clearing the log after Open().
const std::string kCtl = FRAMEGRAB_CTL;

class CtlAgainstWindow : public WindowTest {
protected:
    void Click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton); }

    // The tool's trace after its opening (start-up sequence and the present test).
    std::vector<std::string> ToolTransactions(std::vector<std::string> args)
    {
        // The global options go in front of the command, so {"input", "3"} runs as the tool,
        // --card sim --trace t.txt, then input 3.
        args.insert(args.begin(), {kCtl, "--card", "sim", "--trace", "t.txt"});
        const ProgramResult r = RunProgram(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines = Lines("t.txt");
        const std::vector<std::string> opening = {"W8 0x0320 0x03", "W8 0x0320 0x00", "W8 0x0320 0x02",
                                                  "W8 0x0320 0x00", "R8 0x0320 0x90"};
        EXPECT_TRUE(lines.size() >= 5 && std::equal(opening.begin(), opening.end(), lines.begin()));
        // The min keeps the iterator within the list when the trace has fewer than five lines; the
        // check above has then already failed without ending the test.
        return {lines.begin() + std::min<size_t>(5, lines.size()), lines.end()};
    }
    std::vector<std::string> WindowTransactions() const
    {
        std::vector<std::string> lines;
        for (const PortAccess& a : ports.log) lines.push_back(ToString(a));
        return lines;
    }

    ScopedTempCwd dir;
};

TEST_F(CtlAgainstWindow, CommandsMakeTheWindowsTransactions)
{
    struct Case {
        std::vector<std::string> args;
        std::function<void(TForm1&)> control;
    };
    // Sets the eight boxes from a byte, i0 holding bit 0: 171 is binary 10101011, so i0, i1, i3,
    // i5 and i7 end up ticked.
    const auto panelByte = [](TForm1& f, uint8_t byte) {
        QCheckBox* boxes[] = {f.i0, f.i1, f.i2, f.i3, f.i4, f.i5, f.i6, f.i7};
        for (int bit = 0; bit < 8; ++bit) boxes[bit]->setChecked((byte >> bit) & 1);
    };
    const Case cases[] = {
        {{"init"}, [this](TForm1& f) { Click(f.Button1); }},
        {{"input", "3"}, [this](TForm1& f) { Click(f.RadioButton3); }},
        {{"input", "svideo"}, [this](TForm1& f) { Click(f.svhs); }},
        {{"set", "brightness", "200"}, [](TForm1& f) { f.jas->setValue(200); }},
        {{"set", "contrast", "0x10"}, [](TForm1& f) { f.kon->setValue(16); }},
        {{"set", "saturation", "0"}, [](TForm1& f) { f.nas->setValue(0); }},
        {{"reg", "set", "0x05", "171"},
         [&](TForm1& f) {
             f.ScrollBar1->setValue(5);
             panelByte(f, 171);
             // Choosing the register and the byte is only preparation; clearing here leaves the
             // button's own transactions to compare.
             ports.log.clear();
             Click(f.Button10);
         }},
        {{"reg", "get", "0x1F"},
         [&](TForm1& f) {
             f.ScrollBar1->setValue(0x1F);
             ports.log.clear();
             Click(f.Button11);
         }},
    };
    for (const Case& c : cases) {
        // The modulo keeps the index valid for a command of one word: 1 % 1 is 0, so init is named
        // twice.
        SCOPED_TRACE(c.args[0] + " " + c.args[1 % c.args.size()]);
        const std::vector<std::string> tool = ToolTransactions(c.args);
        TForm1& f = Open();
        ports.log.clear();
        c.control(f);
        EXPECT_EQ(tool, WindowTransactions());
        EXPECT_FALSE(tool.empty());
        form.reset();
    }
    // Leaving S-video: the box cleared.
    const std::vector<std::string> tool = ToolTransactions({"input", "svideo-off"});
    TForm1& f = Open();
    Click(f.svhs);
    ports.log.clear();
    Click(f.svhs);
    EXPECT_EQ(tool, WindowTransactions());
}

TEST_F(CtlAgainstWindow, SnapFilesAreTheWindowsSaveAndSaveJpg)
{
    for (const bool half : {false, true}) {
        std::vector<std::string> args = {kCtl, "--card", "sim", "snap", "-o", "ctl.bmp"};
        if (half) args.push_back("--half");
        ASSERT_EQ(RunProgram(args).status, 0);
        // Index 5 is the output name; --half is appended after it, so the index holds in both
        // rounds.
        args[5] = "ctl.jpg";
        ASSERT_EQ(RunProgram(args).status, 0);

        TForm1& f = Open();
        f.po->setChecked(half);
        Click(f.Button2);
        Click(f.Button3);
        Click(f.Button4);
        Click(f.Button5);
        Click(f.Button13);
        EXPECT_EQ(ReadFile("ctl.bmp"), ReadFile("test.bmp")) << half;
        EXPECT_EQ(ReadFile("ctl.jpg"), ReadFile("test.jpg")) << half;
        EXPECT_EQ(ReadFile("ctl.bmp").size(), 820'866u);
        form.reset();
    }
}

}  // namespace
