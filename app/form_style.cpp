#include "app/form_style.h"

FormButtonStyle::FormButtonStyle(QObject* parent) : QProxyStyle() { setParent(parent); }

int FormButtonStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const
{
    switch (metric) {
    case PM_ButtonMargin:  // between a push button's frame and its caption
    case PM_CheckBoxLabelSpacing:  // between a box and its caption
    case PM_RadioButtonLabelSpacing:
        return 1;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}
