// Printing: the page geometry on its own, and real pages printed from the window to
// the PDF printer of a CUPS server that the test script starts.

#include <QPrinter>
#include <QPrinterInfo>
#include <QPushButton>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app/frame_bitmap.h"
#include "output/page_layout.h"
#include "output/printing.h"
#include "support/ppm.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "support/window_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(PageLayoutTest, PictureTakesTheSmallerMeasureInTheFramesShape)
{
    const struct {
        int width, height;
        int w, h, greetingY;
    } cases[] = {
        {4760, 6779, 4760, 3768, 4780},  // portrait A4 at 600 dpi
        {4800, 6779, 4800, 3800, 4820},
        {36, 100, 36, 28, 56},           // 28.5 rounds to even
        {60, 100, 60, 48, 80},           // 47.5 rounds to even
        {12, 100, 12, 10, 32},
    };
    for (const auto& c : cases) {
        const PageLayout l = ComputePageLayout(c.width, c.height, 10);
        EXPECT_EQ(l.pictureWidth, c.w) << c.width;
        EXPECT_EQ(l.pictureHeight, c.h) << c.width;
        EXPECT_EQ(l.greetingX, 0);
        EXPECT_EQ(l.greetingY, c.greetingY) << c.width;
    }
}

TEST(PageLayoutTest, GreetingStaysOnSquareAndLandscapePages)
{
    // Square: W is the height; page width + 20 would be off the paper.
    const PageLayout square = ComputePageLayout(1000, 1000, 30);
    EXPECT_EQ(square.pictureWidth, 1000);
    EXPECT_EQ(square.pictureHeight, 792);  // 791.67
    EXPECT_EQ(square.greetingY, 812);
    // Landscape A4 at 600 dpi: W is the page height.
    const PageLayout landscape = ComputePageLayout(6779, 4760, 80);
    EXPECT_EQ(landscape.pictureWidth, 4760);
    EXPECT_EQ(landscape.pictureHeight, 3768);
    EXPECT_EQ(landscape.greetingY, 3788);
    EXPECT_LE(landscape.greetingY + 80, 4760);
}

// ---- real printing ----

std::vector<fs::path> Pdfs(const fs::path& dir)
{
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().extension() == ".pdf") found.push_back(e.path());
    return found;
}

class RealPrint : public WindowTest {
protected:
    void SetUp() override
    {
        if (const char* why = std::getenv("FRAMEGRAB_TEST_CUPS_SKIP")) GTEST_SKIP() << "no CUPS server: " << why;
        const char* dir = std::getenv("FRAMEGRAB_TEST_PDF_DIR");
        if (!dir) GTEST_SKIP() << "no CUPS server: run through ./test.sh, which starts one";
        pdfDir = dir;
        WindowTest::SetUp();
        ForgetPrinterChoice();
    }

    // Every job the server has been given so far, done or not ("QUEUE-N user ..." lines).
    static std::set<std::string> Jobs()
    {
        const ProgramResult r = RunProgram({"/usr/bin/lpstat", "-W", "all", "-o"});
        std::set<std::string> jobs;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) jobs.insert(line.substr(0, line.find(' ')));
        return jobs;
    }

    // True once the server has no job left to do: every PDF handed to it is written
    // and closed (the driver ends the job only after closing its file).
    static bool QueueIsEmpty()
    {
        const ProgramResult r = RunProgram({"/usr/bin/lpstat", "-o"});
        return r.status == 0 && r.out.empty();
    }

    // Waits until the server has finished every job, then gives the newest PDF once
    // there are count of them.
    fs::path WaitForPdf(size_t count)
    {
        for (int i = 0; i < 600; ++i) {
            if (QueueIsEmpty()) {
                auto pdfs = Pdfs(pdfDir);
                if (pdfs.size() < count) return {};
                std::sort(pdfs.begin(), pdfs.end(), [](auto& a, auto& b) {
                    return fs::last_write_time(a) < fs::last_write_time(b);
                });
                return pdfs.back();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server's pace, not a guess
        }
        return {};
    }

    fs::path pdfDir;
};

int Shell(const std::string& command) { return std::system(command.c_str()); }

TEST_F(RealPrint, PageShowsThePictureAndTheGreeting)
{
    const size_t before = Pdfs(pdfDir).size();
    TForm1& f = Open();
    // A known frame: left half red, right half blue, the bottom quarter green.
    auto& memory = model.frameMemory();
    for (int pair = 0; pair < 285; ++pair)
        for (int x = 0; x < 720; ++x) {
            const uint16_t top = x < 360 ? 0xF800 : 0x001F;
            const uint16_t even = 2 * pair >= 428 ? 0x07E0 : top;
            const uint16_t odd = 2 * pair + 1 >= 428 ? 0x07E0 : top;
            memory[pair * 720 + x] = even | (static_cast<uint32_t>(odd) << 16);
        }
    QTest::mouseClick(f.Button3, Qt::LeftButton);
    QTest::mouseClick(f.Button4, Qt::LeftButton);
    QTest::mouseClick(f.Button12, Qt::LeftButton);
    ASSERT_TRUE(errors.empty()) << errors[0].toStdString();

    const fs::path pdf = WaitForPdf(before + 1);
    ASSERT_FALSE(pdf.empty()) << "no PDF from the printer";

    // The page as the printer describes it, in points from the paper's corner.
    QPrinter printer(QPrinterInfo::defaultPrinter(), QPrinter::HighResolution);
    const QRectF area = printer.pageLayout().paintRectPoints();
    const double pointsPerPixel = 72.0 / printer.resolution();
    const PageLayout layout = ComputePageLayout(printer.width(), printer.height(), 0);

    ScopedTempCwd dir;
    ASSERT_EQ(Shell("pdftoppm -r 72 -singlefile '" + pdf.string() + "' page"), 0);
    const RgbPicture page = ReadPpm("page.ppm");
    ASSERT_GT(page.width, 0);
    const auto at = [&](double x, double y) {
        const size_t i = (static_cast<size_t>(y) * page.width + static_cast<size_t>(x)) * 3;
        return std::array<int, 3>{page.rgb[i], page.rgb[i + 1], page.rgb[i + 2]};
    };
    const double left = area.left(), top = area.top();
    const double w = layout.pictureWidth * pointsPerPixel, h = layout.pictureHeight * pointsPerPixel;

    // Colours inside each part of the picture, white just outside it.
    const auto near = [](std::array<int, 3> c, std::array<int, 3> e) {
        return std::abs(c[0] - e[0]) < 60 && std::abs(c[1] - e[1]) < 60 && std::abs(c[2] - e[2]) < 60;
    };
    EXPECT_TRUE(near(at(left + w * 0.25, top + h * 0.3), {255, 0, 0}));
    EXPECT_TRUE(near(at(left + w * 0.75, top + h * 0.3), {0, 0, 255}));
    EXPECT_TRUE(near(at(left + w * 0.5, top + h * 0.9), {0, 255, 0}));
    EXPECT_TRUE(near(at(left + 2, top + 2), {255, 0, 0}));
    EXPECT_TRUE(near(at(left + w - 3, top + h - 3), {0, 255, 0}));
    EXPECT_TRUE(near(at(left + w + 3, top + h * 0.5), {255, 255, 255}));
    EXPECT_TRUE(near(at(left + w * 0.5, top + h + 3), {255, 255, 255}));

    // The greeting's ink: in a band from page width + 20 down, at the left edge.
    const double greetingTop = top + layout.greetingY * pointsPerPixel;
    int ink = 0, inkAbove = 0;
    for (double y = greetingTop; y < greetingTop + 12; ++y)
        for (double x = left; x < left + 80; ++x) ink += at(x, y)[0] < 128;
    for (double y = top + h + 3; y < greetingTop - 2; ++y)
        for (double x = left; x < left + 80; ++x) inkAbove += at(x, y)[0] < 128;
    EXPECT_GT(ink, 20);
    EXPECT_EQ(inkAbove, 0);
}

TEST_F(RealPrint, SecondPrintWhileSpoolingFailsAndPrintsNothing)
{
    const size_t before = Pdfs(pdfDir).size();
    const std::set<std::string> jobsBefore = Jobs();
    std::string second;
    PrintPicture(Bitmap::CreateFrame(), [&] {
        try {
            PrintPicture(Bitmap::CreateFrame());
        } catch (const PrintError& e) {
            second = e.what();
        }
    });
    EXPECT_EQ(second, "Printing in progress");
    // The server was given exactly one job, and made its page.
    ASSERT_FALSE(WaitForPdf(before + 1).empty());
    std::set<std::string> jobsNow = Jobs();
    for (const std::string& job : jobsBefore) jobsNow.erase(job);
    EXPECT_EQ(jobsNow.size(), 1u);
}

TEST_F(RealPrint, PrinterThatWentAwayIsNotValid)
{
    TForm1& f = Open();
    const size_t before = Pdfs(pdfDir).size();
    PrintPicture(Bitmap::CreateFrame());  // the default printer is chosen now
    // Its page is done before the queue goes, so no job of this test outlives it.
    ASSERT_FALSE(WaitForPdf(before + 1).empty());
    const std::string queue = QPrinterInfo::defaultPrinter().printerName().toStdString();
    ASSERT_EQ(Shell("lpadmin -x " + queue), 0);
    QTest::mouseClick(f.Button12, Qt::LeftButton);
    ASSERT_EQ(Shell("lpadmin -p " + queue + " -v cups-pdf:/" + queue +
                    " -P /usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd -E 2>/dev/null && lpadmin -d " + queue),
              0);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Printer selected is not valid.");
}

// Run by its own test entry with no CUPS server to talk to.
TEST(NoDefaultPrinter, ClickShowsTheMessageAndPrintsNothing)
{
    if (!std::getenv("FRAMEGRAB_EXPECT_NO_PRINTER")) GTEST_SKIP() << "runs in its own entry without CUPS";
    ForgetPrinterChoice();
    try {
        PrintPicture(Bitmap::CreateFrame());
        FAIL();
    } catch (const PrintError& e) {
        EXPECT_STREQ(e.what(), "There is no default printer currently selected");
    }
}

}  // namespace
