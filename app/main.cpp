// Wires the program together: the card opened from the environment (the port right
// asked for once, then every capability given up, before Qt starts), the application
// object, the one window, the trace handed to the system whenever the window waits for
// its operator, and an orderly end on SIGINT, SIGTERM and SIGHUP.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "framegrab_version.h"

#include "app/error_box.h"
#include "app/quit_signals.h"
#include "app/tform1.h"
#include "app/usage.h"
#include "card/ports.h"
#include "card/privileges.h"
#include "capture/card.h"

namespace {

bool IsHelp(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0; }

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (IsHelp(argv[i])) {
            std::fputs(FramegrabUsage().c_str(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("framegrab %s\n", FRAMEGRAB_VERSION);
            return 0;
        }
    }
    // The card is opened before the application: a wrong option is refused without a
    // display, and a card held by another program is said in the window.
    std::unique_ptr<capture::Card> card;
    std::string cardRefused;
    try {
        // The window runs its own start-up (FormCreate); the opening takes the lock and
        // the right, and gives up every capability.
        card = std::make_unique<capture::Card>(capture::OpenRequest{});
    } catch (const capture::OpenError& e) {
        if (e.kind() == capture::Refusal::kInUse) {
            cardRefused = e.what();  // the window starts without a card and says why
        } else {
            std::fprintf(stderr, "framegrab: %s\n", e.what());
            return e.kind() == capture::Refusal::kOption ? 2 : 1;
        }
    }

    // Whatever the opening came to, no capability is left once Qt starts loading its
    // plugins (chosen by environment variables) and the operator's files.
    if (const std::string failed = card::DropAllCapabilities(); !failed.empty()) {
        std::fprintf(stderr, "framegrab: cannot give up the program's capabilities (%s)\n", failed.c_str());
        return 1;
    }
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    QApplication::setApplicationName(QStringLiteral("framegrab"));
    if (argc > 1) {
        std::fprintf(stderr, "framegrab: unknown option '%s' (see 'framegrab --help')\n", argv[1]);
        return 2;
    }

    QuitOnSignals quitOnSignals;

    if (card) {
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                         [&card] { card->Flush(); });
    }
    TForm1 form(card.get());
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &form, [&form] { form.Timer1->stop(); });
    form.show();
    // From inside the event loop, so that a quit while the box is up ends the program.
    if (!cardRefused.empty())
        QTimer::singleShot(0, &form, [cardRefused] { error_box::Show(QString::fromStdString(cardRefused)); });
    return QApplication::exec();
}
