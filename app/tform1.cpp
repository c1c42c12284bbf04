#include "app/tform1.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <unistd.h>

#include <cstring>

#include "app/error_box.h"
#include "app/form_style.h"
#include "app/frame_bitmap.h"
#include "capture/grab.h"
#include "card/bus_delay.h"
#include "card/i2c_bus.h"
#include "card/ports.h"
#include "decoder/decoder_control.h"
#include "decoder/vocabulary.h"
#include "decoder/register_panel.h"
#include "frame/display.h"
#include "frame/frame_buffer.h"
#include "output/bmp_file.h"
#include "output/jpeg_file.h"
#include "output/printing.h"

TForm1* Form1 = nullptr;
std::unique_ptr<Bitmap> FrameBitmap;

namespace {

constexpr int kPictureLeft = 2;
constexpr int kPictureTop = 2;

const char* const kTitleCardFound = "  Karta zainstalowana pod adresem  -  $";
const char* const kTitleNoCard = "  Brak karty w systemie";
const char* const kBmpFileName = "test.bmp";
const char* const kJpegFileName = "test.jpg";

// Labels size themselves to their text, growing to the right.
void SetCaption(QLabel* label, const QString& text)
{
    label->setText(text);
    label->resize(std::max(label->sizeHint().width(), 3), label->height());
}

QString Ms(uint32_t elapsed) { return QString::number(elapsed) + QStringLiteral("  mS"); }

class PortAccessRefused : public std::runtime_error {
public:
    PortAccessRefused(const std::string& reason, int error)
        : std::runtime_error(PortAccessRefusedText(reason) + ". The card is treated as absent. " +
                             PortRightAdvice(error, geteuid() == 0,
                                             "Run framegrab as root, or give it the right once with 'setcap "
                                             "cap_sys_rawio+ep' on the program file",
                                             "without a card, start it with FRAMEGRAB_CARD=sim to use the card model"))
    {
    }
};

}  // namespace

TForm1::TForm1(capture::Card* card, QWidget* parent) : QWidget(parent)
{
    Form1 = this;
    if (!card) {
        ownCard_ = std::make_unique<capture::Card>();  // nothing on its bus
        card = ownCard_.get();
    }
    card_ = card;
    FrameBuffer = card_->FrameBuffer().rows();
    // The live view's frames arrive on this thread, in the order captured.
    engine_ = std::make_unique<capture::Engine>(*card_, capture::Engine::Options{.sleepWhileWaiting = true});
    liveView_ = std::make_unique<capture::Stream>(*engine_, [this](const capture::FramePtr& frame, std::exception_ptr error) {
        OnWindowThread([this, frame, error] { LiveFrameArrived(frame, error); });
    });
    setupUi(this);
    move(29, 33);

    // The form's 8-point sans-serif (11 pixels at 96 dpi), inherited by every control.
    // Where that font is missing, Liberation Sans stands in: its letters are as wide
    // within a pixel or two, where the usual fallback's are wider than the form allows.
    QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"));
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    setFont(font);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(200);

    // Labels and the group box are controls too: a click on them is theirs, not the form's.
    for (QWidget* child : findChildren<QWidget*>()) child->setAttribute(Qt::WA_NoMousePropagation);

    // Captions fit the form's sizes: buttons with narrower margins, labels sized to
    // their captions at start as whenever a caption changes.
    auto* buttonStyle = new FormButtonStyle(this);
    for (QAbstractButton* button : findChildren<QAbstractButton*>()) button->setStyle(buttonStyle);
    for (QLabel* label : findChildren<QLabel*>()) SetCaption(label, label->text());

    surface_ = QImage(size(), QImage::Format_RGB32);
    surface_.fill(palette().color(QPalette::Window));

    // The picture controls' ranges and start values, as the decoder's vocabulary has
    // them (the form says the same), set before the handlers are bound.
    QScrollBar* const bars[] = {jas, kon, nas};
    for (size_t i = 0; i < kPictureControls.size(); ++i) {
        bars[i]->setRange(kPictureControls[i].low, kPictureControls[i].high);
        bars[i]->setValue(kPictureControls[i].startValue);
    }

    BindEvents();
    error_box::Guard([this] { FormCreate(); });
}

TForm1::~TForm1()
{
    liveView_.reset();
    engine_.reset();  // its thread ends before the window goes
    error_box::Guard([this] { FormDestroy(); });
    if (Form1 == this) Form1 = nullptr;
}

void TForm1::BindEvents()
{
    const auto bind = [this](auto* sender, auto signal, void (TForm1::*handler)()) {
        connect(sender, signal, this, [this, handler] { error_box::Guard([this, handler] { (this->*handler)(); }); });
    };
    const auto bindRadio = [this](QRadioButton* button, void (TForm1::*handler)()) {
        connect(button, &QRadioButton::toggled, this, [this, handler](bool on) {
            if (on) error_box::Guard([this, handler] { (this->*handler)(); });
        });
    };

    bind(Button1, &QPushButton::clicked, &TForm1::Button1Click);
    bind(Button2, &QPushButton::clicked, &TForm1::Button2Click);
    bind(Button3, &QPushButton::clicked, &TForm1::Button3Click);
    bind(Button4, &QPushButton::clicked, &TForm1::Button4Click);
    bind(Button5, &QPushButton::clicked, &TForm1::Button5Click);
    bind(Button6, &QPushButton::clicked, &TForm1::Button6Click);
    bind(Button7, &QPushButton::clicked, &TForm1::Button7Click);
    bind(Button8, &QPushButton::clicked, &TForm1::Button8Click);
    bind(Button9, &QPushButton::clicked, &TForm1::Button9Click);
    bind(Button10, &QPushButton::clicked, &TForm1::Button10Click);
    bind(Button11, &QPushButton::clicked, &TForm1::Button11Click);
    bind(Button12, &QPushButton::clicked, &TForm1::Button12Click);
    bind(Button13, &QPushButton::clicked, &TForm1::Button13Click);
    bind(jas, &QScrollBar::valueChanged, &TForm1::jasChange);
    bind(kon, &QScrollBar::valueChanged, &TForm1::konChange);
    bind(nas, &QScrollBar::valueChanged, &TForm1::nasChange);
    bind(ScrollBar1, &QScrollBar::valueChanged, &TForm1::ScrollBar1Change);
    bindRadio(RadioButton1, &TForm1::RadioButton1Click);
    bindRadio(RadioButton2, &TForm1::RadioButton2Click);
    bindRadio(RadioButton3, &TForm1::RadioButton3Click);
    bindRadio(RadioButton4, &TForm1::RadioButton4Click);
    bind(svhs, &QCheckBox::toggled, &TForm1::svhsClick);
    bind(i0, &QCheckBox::toggled, &TForm1::i0Click);
    bind(i1, &QCheckBox::toggled, &TForm1::i1Click);
    bind(i2, &QCheckBox::toggled, &TForm1::i2Click);
    bind(i3, &QCheckBox::toggled, &TForm1::i3Click);
    bind(i4, &QCheckBox::toggled, &TForm1::i4Click);
    bind(i5, &QCheckBox::toggled, &TForm1::i5Click);
    bind(i6, &QCheckBox::toggled, &TForm1::i6Click);
    bind(i7, &QCheckBox::toggled, &TForm1::i7Click);
    bind(Timer1, &QTimer::timeout, &TForm1::Timer1Timer);
}

// ---- start-up and shutdown ----

void TForm1::FormCreate()
{
    card::Bus& bus = card_->bus();
    const std::string refusal = EnablePortAccess(bus);
    bus.BasePort = kCardBasePort;
    CardStartupSequence(bus);
    FrameBitmap = std::make_unique<Bitmap>(Bitmap::CreateFrame());
    if (CardPresentTest(bus)) {
        setWindowTitle(QString::fromLatin1(kTitleCardFound) +
                       QString::asprintf("%04X", static_cast<unsigned>(BasePort())));
        InitDecoder(bus);
    } else {
        setWindowTitle(QString::fromLatin1(kTitleNoCard));
    }
    if (!refusal.empty()) throw PortAccessRefused(refusal, bus.backend->RefusalError());
}

void TForm1::FormDestroy() { FrameBitmap.reset(); }

// ---- decoder set-up and picture controls ----

void TForm1::Button1Click() { OnCard([this] { InitDecoder(card_->bus()); }); }
void TForm1::jasChange() { OnCard([this, v = jas->value()] { WritePictureControl(card_->bus(), kRegBrightness, v); }); }
void TForm1::konChange() { OnCard([this, v = kon->value()] { WritePictureControl(card_->bus(), kRegContrast, v); }); }
void TForm1::nasChange() { OnCard([this, v = nas->value()] { WritePictureControl(card_->bus(), kRegSaturation, v); }); }
void TForm1::RadioButton1Click() { OnCard([this] { SelectCompositeInput(card_->bus(), 1); }); }
void TForm1::RadioButton2Click() { OnCard([this] { SelectCompositeInput(card_->bus(), 2); }); }
void TForm1::RadioButton3Click() { OnCard([this] { SelectCompositeInput(card_->bus(), 3); }); }
void TForm1::RadioButton4Click() { OnCard([this] { SelectCompositeInput(card_->bus(), 4); }); }
void TForm1::svhsClick() { OnCard([this, on = svhs->isChecked()] { SetSVideo(card_->bus(), on); }); }

void TForm1::Button8Click()
{
    auto status = std::make_shared<uint8_t>();
    OnCard([this, status] { *status = ReadDecoderStatus(card_->bus()); },
           [this, status] { Button8->setText(QString::fromStdString(DecimalText(*status))); });
}

// ---- register panel ----

void TForm1::ShowPanelByte(bool decimal)
{
    const uint8_t byte = PanelByte({i0->isChecked(), i1->isChecked(), i2->isChecked(),
                                    i3->isChecked(), i4->isChecked(), i5->isChecked(),
                                    i6->isChecked(), i7->isChecked()});
    SetCaption(Label5, QString::fromLatin1(kPanelByteLabel) +
                           QString::fromStdString(decimal ? DecimalText(byte) : HexText(byte)));
}

void TForm1::i7Click() { ShowPanelByte(false); }
void TForm1::i6Click() { ShowPanelByte(false); }
void TForm1::i5Click() { ShowPanelByte(false); }
void TForm1::i4Click() { ShowPanelByte(false); }
void TForm1::i3Click() { ShowPanelByte(false); }
void TForm1::i2Click() { ShowPanelByte(false); }
void TForm1::i1Click() { ShowPanelByte(false); }
void TForm1::i0Click() { ShowPanelByte(false); }

void TForm1::ScrollBar1Change()
{
    SetCaption(Label9, QString::fromLatin1(kPanelAddressLabel) +
                           QString::fromStdString(HexText(ScrollBar1->value() & 0xFF)));
}

void TForm1::Button10Click()
{
    const uint8_t byte = PanelByte({i0->isChecked(), i1->isChecked(), i2->isChecked(),
                                    i3->isChecked(), i4->isChecked(), i5->isChecked(),
                                    i6->isChecked(), i7->isChecked()});
    ShowPanelByte(true);
    OnCard([this, sub = static_cast<uint8_t>(ScrollBar1->value() & 0xFF), byte] { I2CWriteRegister(card_->bus(), sub, byte); });
}

void TForm1::Button11Click()
{
    auto value = std::make_shared<uint8_t>();
    OnCard([this, value, sub = static_cast<uint8_t>(ScrollBar1->value() & 0xFF)] { *value = I2CReadRegister(card_->bus(), sub); },
           [this, value] { Button11->setText(QString::fromStdString(HexText(*value))); });
}

// ---- frames ----

void TForm1::Button2Click() { OnCard([this] { GrabFrame(card_->bus()); }); }
void TForm1::Button3Click() { ReadFrameMemory(); }
void TForm1::Button4Click() { ShowFrame(); }

void TForm1::ReadFrameMemory()
{
    if (!LiveViewRunning()) {
        SetCaption(Label2, Ms(ReadFrameInto(card_->bus(), FrameBuffer, po->isChecked())));
        return;
    }
    // Read beside the frame memory on the engine's thread; copied in on this one.
    auto read = std::make_shared<capture::Frame>();
    OnCard([this, read, half = po->isChecked()] { read->readOutMs = ReadFrameInto(card_->bus(), read->pixels.rows(), half); },
           [this, read] {
               std::memcpy(FrameBuffer, read->pixels.data(), FrameMemory::kBytes);
               SetCaption(Label2, Ms(read->readOutMs));
           });
}

void TForm1::ShowFrame()
{
    const uint32_t start = GetTickCount(card_->bus());
    CopyFrameToBitmap(FrameBuffer, *FrameBitmap);
    DrawFrameBitmap();
    SetCaption(Label4, Ms(ElapsedTicks(start, GetTickCount(card_->bus()))));
}

void TForm1::DrawFrameBitmap()
{
    const QRect drawn = DrawBitmap(surface_, *FrameBitmap, kPictureLeft, kPictureTop);
    if (!drawn.isEmpty()) repaint(drawn);
}

void TForm1::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.drawImage(event->rect(), surface_, event->rect());
}

// ---- live view ----

void TForm1::Button6Click()
{
    if (!Timer1->isActive()) Timer1->start();
}

void TForm1::Button7Click() { StopLiveView(); }

void TForm1::FormClick()
{
    if (Timer1->isActive()) StopLiveView();
    else Timer1->start();
}

void TForm1::Timer1Timer()
{
    // While an error box is up the live view stays on but pauses, so a lasting failure
    // neither stacks boxes nor keeps the box's own window from answering. A frame that
    // takes longer than a tick (the real bus) is not asked for twice.
    if (error_box::Showing() || liveFrameAsked_) return;
    liveFrameAsked_ = true;
    engine_->SetHalfPicture(po->isChecked());
    liveView_->Request();
}

// The engine's frame, on this thread: read-out time, then shown as "Wyswietl" does.
void TForm1::LiveFrameArrived(const capture::FramePtr& frame, std::exception_ptr error)
{
    liveFrameAsked_ = false;
    if (!Timer1->isActive()) return;  // stopped meanwhile: not shown
    error_box::Guard([&] {
        if (error) std::rethrow_exception(error);
        std::memcpy(FrameBuffer, frame->pixels.data(), FrameMemory::kBytes);
        SetCaption(Label2, Ms(frame->readOutMs));
        ShowFrame();
    });
}

void TForm1::StopLiveView()
{
    Timer1->stop();
    // The capture in progress is abandoned at once (a read-out at its next row), so
    // the card is idle when this returns.
    engine_->Stop();
    liveFrameAsked_ = false;
}

bool TForm1::LiveViewRunning() const { return Timer1->isActive() || liveFrameAsked_ || engine_->Busy(); }

void TForm1::OnCard(std::function<void()> work, std::function<void()> show)
{
    if (!LiveViewRunning()) {
        work();
        if (show) show();
        return;
    }
    engine_->Post([this, work = std::move(work), show = std::move(show)] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        OnWindowThread([show, error] {
            error_box::Guard([&] {
                if (error) std::rethrow_exception(error);
                if (show) show();
            });
        });
    });
}

void TForm1::OnWindowThread(std::function<void()> fn)
{
    {
        std::lock_guard lock(handedOverMutex_);
        handedOver_.push_back(std::move(fn));
    }
    // Only the call crosses through Qt's event queue; what it runs crosses under the
    // window's own lock above.
    QMetaObject::invokeMethod(this, "RunHandedOver", Qt::QueuedConnection);
}

void TForm1::RunHandedOver()
{
    std::deque<std::function<void()>> due;
    {
        std::lock_guard lock(handedOverMutex_);
        due.swap(handedOver_);
    }
    for (auto& fn : due) fn();
}

bool TForm1::OnFormSurface(const QPoint& pos) const
{
    return rect().contains(pos) && childAt(pos) == nullptr;
}

void TForm1::mousePressEvent(QMouseEvent* event)
{
    pressedOnForm_ = event->button() == Qt::LeftButton && OnFormSurface(event->position().toPoint());
}

void TForm1::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = pressedOnForm_ && event->button() == Qt::LeftButton &&
                       OnFormSurface(event->position().toPoint());
    pressedOnForm_ = false;
    if (click) error_box::Guard([this] { FormClick(); });
}

// ---- files and printing ----

void TForm1::Button5Click() { SaveBmpFile(*FrameBitmap, kBmpFileName); }

void TForm1::Button9Click()
{
    *FrameBitmap = LoadBmpFile(kBmpFileName);
    DrawFrameBitmap();
}

void TForm1::Button13Click() { SaveJpegFile(*FrameBitmap, kJpegFileName); }
void TForm1::Button12Click()
{
    // While the page is handed over, the window keeps handling its events.
    PrintPicture(*FrameBitmap, [] { QCoreApplication::processEvents(); });
}
