#pragma once
// The one main window. Its controls come from form1.ui; its handlers carry the names
// the form binds them by and stay thin: each calls into card/, decoder/, frame/ or
// output/ and puts the result on a caption.

#include <QImage>
#include <QWidget>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "capture/card.h"
#include "capture/engine.h"
#include "ui_form1.h"

class QTimer;

class TForm1 : public QWidget, public Ui::TForm1 {
    Q_OBJECT

public:
    // The window on a card opened by the program (or a test's); without one, on a card
    // with nothing on its bus (another program holds the card).
    explicit TForm1(capture::Card* card = nullptr, QWidget* parent = nullptr);
    ~TForm1() override;

    QTimer* Timer1 = nullptr;

    // The card's own: its base port, its frame memory (the host copy of one frame).
    uint16_t BasePort() const { return card_->bus().BasePort; }
    FrameRows FrameBuffer = nullptr;

    // The live view's engine: grab and read-out on a thread of their own.
    capture::Engine& engine() { return *engine_; }
    // A live-view frame has been asked for and not shown yet.
    bool liveFrameAsked() const { return liveFrameAsked_; }

    // Read-out and show as the window runs them: each sets its time label.
    void ReadFrameMemory();
    void ShowFrame();

    // Draws FrameBitmap at (2, 2) on the retained surface and repaints at once.
    void DrawFrameBitmap();

    // The retained picture of the client area (what a repaint shows).
    const QImage& Surface() const { return surface_; }

public slots:
    void FormCreate();
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void jasChange();
    void konChange();
    void nasChange();
    void FormDestroy();
    void Button7Click();
    void Button6Click();
    void Timer1Timer();
    void Button8Click();
    void Button5Click();
    void Button9Click();
    void RadioButton1Click();
    void RadioButton2Click();
    void RadioButton3Click();
    void RadioButton4Click();
    void Button10Click();
    void ScrollBar1Change();
    void i7Click();
    void i6Click();
    void i5Click();
    void i4Click();
    void i3Click();
    void i2Click();
    void i1Click();
    void i0Click();
    void Button11Click();
    void Button12Click();
    void Button13Click();
    void FormClick();
    void svhsClick();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    // Card work from a handler: at once on this thread while the live view is off, else
    // on the engine's thread between two frames (the window never waits for a
    // read-out); then, back on this thread, shown. Errors reach the error box.
    void OnCard(std::function<void()> work, std::function<void()> show = {});
    bool LiveViewRunning() const;
    // From the engine's thread: fn runs on the window's thread, in the order handed over.
    void OnWindowThread(std::function<void()> fn);
    Q_INVOKABLE void RunHandedOver();
    void StopLiveView();
    void LiveFrameArrived(const capture::FramePtr& frame, std::exception_ptr error);

    void BindEvents();
    void ShowPanelByte(bool decimal);
    bool OnFormSurface(const QPoint& pos) const;

    QImage surface_;
    bool pressedOnForm_ = false;
    std::unique_ptr<capture::Card> ownCard_;
    capture::Card* card_ = nullptr;
    std::unique_ptr<capture::Engine> engine_;
    std::unique_ptr<capture::Stream> liveView_;  // ends before the engine
    bool liveFrameAsked_ = false;
    std::mutex handedOverMutex_;
    std::deque<std::function<void()>> handedOver_;
};

// The one window of the run.
extern TForm1* Form1;
