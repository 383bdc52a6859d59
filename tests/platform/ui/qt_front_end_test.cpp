// The desktop window under Qt's offscreen platform: caption, progress lines,
// the disabled button, and the run's end closing the loop with its status.
#include "platform/ui/qt_front_end.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Finds the form by the title PlainForm gives it; returns null when no top-level widget has that
// title.
QWidget* findMainWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->windowTitle() == "MainForm") return w;
    }
    return nullptr;
}

// A TForm with nothing of its own beyond the title the lookup above needs.
class PlainForm : public TForm {
public:
    PlainForm() : TForm("MainForm") {}
};

}  // namespace

// Every check on the window runs inside the timer's handler, while the event loop started by Run
// is going; values are copied out and compared once Run has returned.
TEST(QtFrontEnd, ShowsTheProgressLinesAndEndsWithTheRunsStatus) {
    int argc = 1;
    char name[] = "qt_tests";
    char* argv[] = {name, nullptr};
    auto frontEnd = makeQtFrontEnd(argc, argv);
    TApplication application(*frontEnd);
    PlainForm* form = nullptr;
    application.CreateForm(form);
    TTimer timer(10);
    TMemo memo;
    std::string seenText;
    bool buttonDisabled = false;
    QString buttonCaption;
    timer.OnTimer = [&] {
        // Disabled first, so the handler runs only once.
        timer.setEnabled(false);
        frontEnd->runStarted();
        memo.Add("first line");
        memo.Add("\nDirectory: ./sub\n");
        QWidget* window = findMainWindow();
        ASSERT_NE(window, nullptr);
        // A close request during the run is ignored.
        window->close();
        EXPECT_TRUE(window->isVisible());
        auto* text = window->findChild<QPlainTextEdit*>();
        ASSERT_NE(text, nullptr);
        EXPECT_TRUE(text->isReadOnly());
        seenText = text->toPlainText().toStdString();
        auto* button = window->findChild<QPushButton*>();
        ASSERT_NE(button, nullptr);
        buttonDisabled = !button->isEnabled();
        buttonCaption = button->text();
        // Halt(0) ends the loop, so Run returns 0 and the test goes on.
        application.Halt(0);
    };
    application.addTimer(&timer);
    EXPECT_EQ(application.Run(), 0);
    application.removeTimer(&timer);
    // The memo's second text, with breaks at both ends, shows as an empty line, the heading and an
    // empty line after it.
    EXPECT_EQ(seenText, "first line\n\nDirectory: ./sub\n");
    EXPECT_TRUE(buttonDisabled);
    EXPECT_EQ(buttonCaption, "IdFTP");
}
