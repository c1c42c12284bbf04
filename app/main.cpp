// Wires the program together: the card opened from the environment, the application
// object, the one window, the trace handed to the system whenever the window waits for
// its operator, and an orderly end on SIGINT, SIGTERM and SIGHUP.

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <optional>

#include "app/error_box.h"
#include "app/quit_signals.h"
#include "app/tform1.h"
#include "card/ports.h"
#include "setup/card_opener.h"

int main(int argc, char** argv)
{
    std::unique_ptr<setup::OpenedCard> card;
    std::string cardRefused;
    try {
        card = std::make_unique<setup::OpenedCard>(setup::WithEnvironment({}));
    } catch (const setup::OptionError& e) {
        std::fprintf(stderr, "framegrab: %s\n", e.what());
        return 2;
    } catch (const setup::CardInUse& e) {
        cardRefused = e.what();  // the window starts without a card and says why
    } catch (const std::exception& e) {
        std::fprintf(stderr, "framegrab: %s\n", e.what());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("framegrab"));
    QuitOnSignals quitOnSignals;

    std::optional<card::ScopedPortBackend> installed;
    if (card) {
        installed.emplace(card->Backend());
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                         [&card] { card->Flush(); });
    }
    TForm1 form;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &form, [&form] { form.Timer1->stop(); });
    form.show();
    if (!cardRefused.empty()) error_box::Show(QString::fromStdString(cardRefused));
    return QApplication::exec();
}
