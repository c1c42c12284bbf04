#pragma once
// The style of the form's buttons, check boxes and radio buttons: the application's
// style with narrower margins, so that their captions fit the sizes the form gives
// them (it was laid out for a narrower font) without making the font smaller.

#include <QProxyStyle>

class FormButtonStyle : public QProxyStyle {
public:
    // Follows the application's style; owned by parent.
    explicit FormButtonStyle(QObject* parent);

    int pixelMetric(PixelMetric metric, const QStyleOption* option = nullptr,
                    const QWidget* widget = nullptr) const override;
};
