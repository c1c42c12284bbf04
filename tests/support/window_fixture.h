#pragma once
// The real window on the card model, with every port access recorded, a counter that
// makes bus pauses free, and the error box replaced by a recorder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <memory>

#include "app/error_box.h"
#include "app/tform1.h"
#include "capture/card.h"
#include "card/ports.h"
#include "sim/card_model.h"
#include "support/fake_clock.h"
#include "support/recording_backend.h"

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        model.SetFrameTime(std::chrono::microseconds(0));
        error_box::SetRecorder([this](const QString& caption, const QString& text) {
            captions.push_back(caption);
            errors.push_back(text);
        });
    }
    void TearDown() override
    {
        form.reset();
        error_box::SetRecorder({});
    }

    TForm1& Open()
    {
        form = std::make_unique<TForm1>(&card);
        return *form;
    }

    // Replaces the card model by a scripted card: the command port answers `status`,
    // the I2C port `i2c` (0xFF: no decoder ever acknowledges).
    void UseScriptedCard(uint8_t status, uint8_t i2c)
    {
        scripted.read8 = [=](uint16_t port) { return port == 0x320 ? status : i2c; };
        Plug(scripted);
    }

    // Puts another backend on the window's card.
    void Plug(card::PortBackend& backend) { card.bus().backend = &backend; }

    // Number of whole I2C transactions since the log was last cleared.
    size_t I2CWrites() const { return ports.Count(PortAccess::W8, 0x324); }

    sim::CardModel model;
    RecordingBackend ports{&model};
    RecordingBackend scripted;
    capture::Card card{ports};  // the window's card: its bus, its frame memory
    FakeCounter counter{card.bus()};
    std::unique_ptr<TForm1> form;
    std::vector<QString> errors, captions;
};
