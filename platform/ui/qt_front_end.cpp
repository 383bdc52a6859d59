// The desktop window: a view of the main form. It shows each progress line
// as it is appended, even while the run blocks the event loop, but takes no
// user input then and keeps the window open until the run has ended.
#include "platform/ui/qt_front_end.h"

#include "platform/system/text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <exception>

namespace {

// The window the desktop front end shows: a read-only progress view, a status label under it and a
// button that stays disabled, so the window takes no commands. While running is true it refuses to
// close; otherwise a close first calls onClose.
class MainWindow : public QWidget {
public:
    MainWindow() {
        setWindowTitle("MainForm");
        // Outer size 433 x 407 at (817, 148); the client area is what remains inside the frame.
        resize(425, 380);
        move(817, 148);
        memo_ = new QPlainTextEdit(this);
        memo_->setReadOnly(true);
        memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo_->setLineWrapMode(QPlainTextEdit::NoWrap);
        memo_->setGeometry(16, 16, 385, 289);
        // The run's figures, the same as the console's status line.
        status_ = new QLabel(this);
        status_->setGeometry(16, 306, 385, 20);
        button_ = new QPushButton("IdFTP", this);
        button_->setGeometry(176, 328, 75, 25);
        button_->setEnabled(false);
    }

    void showStatus(const std::string& text) { status_->setText(QString::fromLocal8Bit(text.c_str())); }

    void appendLine(const std::string& text) {
        const std::string shown = showControls(text, "\t\n");
        memo_->appendPlainText(QString::fromLocal8Bit(shown.data(), static_cast<int>(shown.size())));
    }

    bool running = false;
    std::function<void()> onClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        // One run stays one run: the window closes only once the run has ended.
        if (running) {
            event->ignore();
            return;
        }
        if (onClose) onClose();
        event->accept();
    }

private:
    QLabel* status_;
    QPlainTextEdit* memo_;
    QPushButton* button_;
};

class QtFrontEnd : public FrontEnd {
public:
    // QApplication needs argc and argv to stay valid for as long as it lives, hence the reference.
    // The close hook reaches the main form through the global Application, which may be unset by
    // then.
    QtFrontEnd(int& argc, char** argv) : app_(argc, argv) {
        QApplication::setApplicationName("orbPush");
        window_.onClose = [] {
            if (Application != nullptr && Application->mainForm() != nullptr) Application->mainForm()->FormClose();
        };
        repaintClock_.start();
    }

    void progressLine(const std::string& text) override {
        window_.appendLine(text);
        // Repaint now and then while the run works; user input waits.
        if (repaintClock_.elapsed() >= 30) {
            // Example: with a line every 5 ms, about every sixth line lets pending paints run.
            // Leaving out user input keeps a click or a key from starting something else inside
            // the run.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
            repaintClock_.restart();
        }
    }

    // The label changes at most every 200 ms, and a change inside that gap is not drawn until a
    // later call. lastStatus_ starts at the clock's epoch, so the first call always draws.
    void figuresChanged(const RunFigures& figures) override {
        const auto now = std::chrono::steady_clock::now();
        if (now - lastStatus_ < std::chrono::milliseconds(200)) return;
        lastStatus_ = now;
        window_.showStatus(statusText(figures, now));
    }

    void messageBox(const std::string& text, const std::string& caption) override {
        QMessageBox box(QMessageBox::NoIcon, QString::fromLocal8Bit(caption.c_str()), QString::fromLocal8Bit(text.c_str()),
                        QMessageBox::Ok);
        box.exec();
    }

    // A failure ends the run that raised it, so the window may be closed again; the box is
    // parented to the window only while the window is visible.
    void errorBox(const std::string& message, const std::string& title) override {
        window_.running = false;
        QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(title.c_str()), QString::fromLocal8Bit(message.c_str()),
                        QMessageBox::Ok, window_.isVisible() ? &window_ : nullptr);
        box.exec();
    }

    bool waitsForUser() const override { return true; }

    void runStarted() override { window_.running = true; }

    // One single-shot Qt timer stands for all the application's timers: it is armed for the
    // enabled TTimer due first, fires that tick, then rearms. A tick that throws ProcessExit ends
    // the loop with its status; any other tick ends the run it may have started.
    int runLoop(TApplication& application) override {
        window_.show();
        QTimer ticker;
        ticker.setSingleShot(true);
        auto schedule = [&] {
            TTimer* next = application.nextTimer();
            if (next == nullptr) return;
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next->due() - TTimer::Clock::now());
            // An overdue timer gives a negative wait, clamped to 0 so it fires at once; with no
            // enabled timer the ticker is not started.
            ticker.start(static_cast<int>(std::max<long long>(0, wait.count())));
        };
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            TTimer* next = application.nextTimer();
            if (next != nullptr) {
                try {
                    application.dispatchTimer(*next);
                } catch (const ProcessExit& exit) {
                    halted_ = true;
                    status_ = exit.status;
                    QCoreApplication::exit(exit.status);
                    return;
                }
                window_.running = false;
            }
            schedule();
        });
        schedule();
        int result = QApplication::exec();
        return halted_ ? status_ : result;
    }

private:
    // Declared before window_, so the QApplication exists before the widget is built and outlives
    // it.
    QApplication app_;
    MainWindow window_;
    QElapsedTimer repaintClock_;
    std::chrono::steady_clock::time_point lastStatus_{};
    bool halted_ = false;
    int status_ = 0;
};

}  // namespace

std::unique_ptr<FrontEnd> makeQtFrontEnd(int& argc, char** argv) { return std::make_unique<QtFrontEnd>(argc, argv); }
