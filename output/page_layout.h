#pragma once
// Where the picture and the greeting go on a printed page, in the printer's device
// pixels with (0, 0) at the top-left of the printable area.

struct PageLayout {
    int pictureWidth;   // W: the smaller page measure
    int pictureHeight;  // H: W x 570 / 720, nearest integer, halves to even
    int greetingX;
    int greetingY;
};

// a / b rounded to the nearest integer, an exact half to the even neighbour (a, b > 0).
int DivideRoundHalfEven(long long a, long long b);

// The greeting's top edge lies at the page width + 20. On a page where that leaves no
// room for a line of greetingHeight pixels (landscape or square pages), it goes 20
// pixels below the picture instead, so it always reaches the paper.
PageLayout ComputePageLayout(int pageWidth, int pageHeight, int greetingHeight);
