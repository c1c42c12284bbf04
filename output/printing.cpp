/*
 * Prints a bitmap and a greeting on one page. PrintPicture settles the printer, has
 * ComputePageLayout place both items in device pixels, draws them, runs the caller's function and
 * then ends the page. The printer's name and the busy flag outlive a call and have no lock, so
 * calls belong on one thread.
 */
#include "output/printing.h"

#include <QApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QPrinter>
#include <QPrinterInfo>

#include "frame/display.h"
#include "output/page_layout.h"

namespace {

QString g_printerName;  // chosen the first time a default printer was found
bool g_printing = false;

// Clears the flag on every way out, including an exception from whileSpooling.
class PrintingState {
public:
    PrintingState() { g_printing = true; }
    ~PrintingState() { g_printing = false; }
};

QFont GreetingFont()
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    return font;
}

}  // namespace

void ForgetPrinterChoice() { g_printerName.clear(); }

void PrintPicture(const Bitmap& bmp, const std::function<void()>& whileSpooling)
{
    if (g_printing) throw PrintError("Printing in progress");
    const QImage copy = BitmapToImage(bmp);

    if (g_printerName.isEmpty()) {
        const QPrinterInfo found = QPrinterInfo::defaultPrinter();
        if (found.isNull() || found.printerName().isEmpty())
            throw PrintError("There is no default printer currently selected");
        g_printerName = found.printerName();
    }
    // Looked up again by name on each call, so a kept printer that has since gone is an error, not
    // a switch to another default.
    const QPrinterInfo info = QPrinterInfo::printerInfo(g_printerName);
    if (info.isNull()) throw PrintError("Printer selected is not valid");
    QPrinter printer(info, QPrinter::HighResolution);
    if (!printer.isValid()) throw PrintError("Printer selected is not valid");
    printer.setDocName(QString());

    // Set only once the checks on the printer have passed; declared before the painter, so it is
    // cleared after the painter is gone.
    PrintingState state;
    QPainter painter;
    if (!painter.begin(&printer)) throw PrintError("Printer selected is not valid");

    const QFont font = GreetingFont();
    // Measured for the printer, whose resolution differs from the screen's; the layout needs the
    // height in its pixels.
    const QFontMetrics metrics(font, &printer);
    const PageLayout layout = ComputePageLayout(printer.width(), printer.height(), metrics.height());

    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);  // nearest pixel
    if (!copy.isNull())
        painter.drawImage(QRect(0, 0, layout.pictureWidth, layout.pictureHeight), copy);

    painter.setFont(font);
    painter.setPen(QApplication::palette().color(QPalette::WindowText));
    painter.setBackgroundMode(Qt::OpaqueMode);
    painter.setBackground(Qt::white);
    // drawText takes the baseline while the layout gives the top edge, hence the added ascent.
    painter.drawText(QPoint(layout.greetingX, layout.greetingY + metrics.ascent()),
                     QString::fromLatin1(kGreeting));

    // The flag is still set here, so a print request arriving through this function is refused.
    if (whileSpooling) whileSpooling();
    painter.end();
}
