/*
 * Guard turns an exception into text, and Show delivers it to the recorder, a modal box or stderr.
 * g_showing links the calls: it is set before delivery and cleared afterwards, so a nested Show
 * can tell that one is in progress.
 */
#include "app/error_box.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>

namespace error_box {

namespace {
Recorder g_recorder;
bool g_showing = false;
}  // namespace

QString WithFullStop(const QString& text)
{
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

bool Showing() { return g_showing; }

void SetRecorder(Recorder recorder) { g_recorder = std::move(recorder); }

void Show(const QString& text)
{
    const QString caption = QCoreApplication::applicationName();
    const QString message = WithFullStop(text);
    if (g_showing) {
        std::fprintf(stderr, "framegrab: %s\n", qUtf8Printable(message));
        return;
    }
    g_showing = true;
    if (g_recorder) {
        g_recorder(caption, message);
    } else {
        QMessageBox box(QMessageBox::Critical, caption, message, QMessageBox::Ok,
                        QApplication::activeWindow());
        // exec() runs its own event loop, so timer ticks and handlers can reach Show again before
        // it returns.
        box.exec();
    }
    g_showing = false;
}

void Guard(const std::function<void()>& fn)
{
    try {
        fn();
    } catch (const std::exception& e) {
        Show(QString::fromUtf8(e.what()));
    } catch (...) {
        Show(QStringLiteral("Unknown error"));
    }
}

}  // namespace error_box
