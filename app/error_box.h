#pragma once
// The one place where errors out of the window's handlers and timer ticks end up:
// a critical message box with the application's name as caption and the error's text
// with a full stop. Never two at once: an error raised while a box is on screen is
// written to stderr instead of stacking a second box.

#include <QString>
#include <functional>

class QWidget;

namespace error_box {

using Recorder = std::function<void(const QString& caption, const QString& text)>;

// Shows the box (or hands it to the recorder that tests install).
void Show(const QString& text);
// Runs fn and shows any exception that leaves it.
void Guard(const std::function<void()>& fn);

// True while a box is on screen.
bool Showing();

// Tests: the recorder receives what the box would show; an empty one restores the box.
void SetRecorder(Recorder recorder);

// "text" -> "text.", unless it already ends with a full stop.
QString WithFullStop(const QString& text);

}  // namespace error_box
