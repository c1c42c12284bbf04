// Wires the program together: the application object, the card backend chosen by
// FRAMEGRAB_CARD, and the one window.

#include <QApplication>
#include <cstdio>

#include "app/card_setup.h"
#include "app/tform1.h"
#include "card/ports.h"

int main(int argc, char** argv)
{
    const CardSetupOptions options = CardSetup::FromEnvironment();
    if (!CardSetup::IsKnownCard(options.card)) {
        std::fprintf(stderr, "framegrab: %s\n", CardSetup::UnknownCardMessage(options.card).c_str());
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("framegrab"));

    std::unique_ptr<CardSetup> setup;
    try {
        setup = std::make_unique<CardSetup>(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "framegrab: %s\n", e.what());
        return 2;
    }
    const card::ScopedPortBackend installed(setup->Backend());
    TForm1 form;
    form.show();
    return QApplication::exec();
}
