#pragma once
// "Drukowanie": one page on the default printer, no dialog: the picture scaled into
// the frame's 720 : 570 shape over the smaller page measure, the greeting below it.

#include <functional>
#include <stdexcept>

#include "frame/bitmap.h"

class PrintError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline const char* const kGreeting = "Pozdrowienia z ZEFI";

// Prints bmp. Every check (a default printer, a usable one, no print already under
// way) comes before anything is drawn, so a failure prints nothing. whileSpooling runs
// once the page is drawn and before it is handed over (the window dispatches its
// events there, so it stays alive during a long spool); the page is drawn from a copy,
// so what runs there cannot change it.
void PrintPicture(const Bitmap& bmp, const std::function<void()>& whileSpooling = {});

// The first default printer found is kept for the whole run; tests start over with this.
void ForgetPrinterChoice();
