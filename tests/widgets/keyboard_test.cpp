// On-screen keyboard edits on a real line edit: typing and backspace at the cursor, the case
// key, and character positions that hold non-ASCII text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "OnScreenKeyboard.h"

namespace {

// An application object for the widgets of one test, gone with the test.
class WithApp {
  public:
    WithApp() {
        // Must come before the QApplication is built, as Qt chooses its platform there; offscreen
        // needs no display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }

  private:
    // QApplication keeps references to argc and argv, so these members are declared before app_
    // and outlive it.
    int argc_ = 1;
    char name_[14] = "keyboard_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};

// Cursor positions count QString characters, not the UTF-8 bytes of the text.
struct EditCase {
    const char* name;
    const char* text;
    int cursor;
    bool backspace;  // else the key "x"
    const char* after;
    int cursorAfter;
};

void PrintTo(const EditCase& c, std::ostream* os) {
    *os << c.name;
}

class WidgetKeyboardEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(WidgetKeyboardEdit, AtTheCursor) {
    // Declared before the line edit, because a widget needs a living application from its
    // construction to its destruction.
    WithApp app;
    const EditCase& c = GetParam();
    QLineEdit field;
    field.setText(QString::fromUtf8(c.text));
    // Comes after setText, which moves the cursor to the end.
    field.setCursorPosition(c.cursor);
    if (c.backspace)
        backspaceKey(&field);
    else
        typeKey(&field, QStringLiteral("x"));
    EXPECT_EQ(field.text().toStdString(), c.after);
    EXPECT_EQ(field.cursorPosition(), c.cursorAfter);
}

// In the Chinese cases position 1 lies after the first character, though that takes three bytes in
// UTF-8; a byte-based edit would split it. Backspace at position 0 must change neither text nor
// cursor.
INSTANTIATE_TEST_SUITE_P(Edits, WidgetKeyboardEdit,
                         ::testing::Values(EditCase{"key_in_the_middle", "abcd", 2, false, "abxcd", 3},
                                           EditCase{"key_at_the_end", "abcd", 4, false, "abcdx", 5},
                                           EditCase{"key_at_the_start", "ab", 0, false, "xab", 1},
                                           EditCase{"backspace_at_the_end", "abc", 3, true, "ab", 2},
                                           EditCase{"backspace_after_first", "abc", 1, true, "bc", 0},
                                           EditCase{"backspace_at_the_start", "abc", 0, true, "abc", 0},
                                           EditCase{"backspace_on_empty", "", 0, true, "", 0},
                                           EditCase{"key_between_chinese", "密碼", 1, false, "密x碼", 2},
                                           EditCase{"backspace_chinese", "密碼a", 2, true, "密a", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WidgetKeyboard, CaseKeyAndNullField) {
    WithApp app;
    QWidget window;
    addCharacterKeys(&window, {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 1, 2, 3}, 1, QString(), QString()});
    QPushButton* a = key(&window, "pushButtona");
    QPushButton* z = key(&window, "pushButtonz");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    // A label that is neither case of its letter stays.
    z->setText(QStringLiteral("?"));
    flipLetterCase(&window);
    EXPECT_EQ(a->text(), QStringLiteral("A"));
    EXPECT_EQ(z->text(), QStringLiteral("?"));
    flipLetterCase(&window);
    EXPECT_EQ(a->text(), QStringLiteral("a"));
    // Already lower case, so this shows that false sets lower case instead of flipping it.
    setLetterCase(&window, false);
    EXPECT_EQ(a->text(), QStringLiteral("a"));
    // Tab can reach a key but a click does not focus it, so the keyboard stays with the field
    // being edited.
    EXPECT_EQ(a->focusPolicy(), Qt::TabFocus);
    // Nothing is compared for the null field: both calls just have to return without touching it.
    typeKey(nullptr, QStringLiteral("x"));
    backspaceKey(nullptr);
}

}  // namespace
