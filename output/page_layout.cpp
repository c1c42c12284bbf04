/*
 * Computes where picture and greeting go on a page, in whole device pixels.
 */
#include "output/page_layout.h"

#include <algorithm>

int DivideRoundHalfEven(long long a, long long b)
{
    long long q = a / b;
    const long long twice = 2 * (a % b);
    // 5 / 2 stays 2 because 2 is even; 7 / 2 goes from 3 to 4.
    if (twice > b || (twice == b && (q & 1))) ++q;
    return static_cast<int>(q);
}

PageLayout ComputePageLayout(int pageWidth, int pageHeight, int greetingHeight)
{
    PageLayout layout{};
    layout.pictureWidth = pageWidth < pageHeight ? pageWidth : pageHeight;
    // 19 / 24 is 570 / 720 reduced: a width of 100 gives 79.
    layout.pictureHeight = DivideRoundHalfEven(static_cast<long long>(layout.pictureWidth) * 19, 24);
    layout.greetingX = 0;
    layout.greetingY = pageWidth + 20;
    if (layout.greetingY + greetingHeight > pageHeight)
        layout.greetingY = std::max(0, std::min(layout.pictureHeight + 20, pageHeight - greetingHeight));
    return layout;
}
