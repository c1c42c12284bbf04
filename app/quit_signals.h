#pragma once
// SIGINT, SIGTERM and SIGHUP end the window in order: the handler only writes the
// signal's number into a pipe, and the event loop, once the handler it is running has
// returned, reads it and quits. Destructors then run as on a normal close, so the port
// trace and the card lock are left complete.

#include <QObject>

class QSocketNotifier;

class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;

    // The last signal that ended the loop, 0 if none.
    static int received();

private:
    void OnReadable();
    QSocketNotifier* notifier_ = nullptr;
};
