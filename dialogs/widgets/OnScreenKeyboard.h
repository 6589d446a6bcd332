// The on-screen keyboard of the password windows: shuffled digit keys, letter keys, and what
// a click does to the target field. Nothing typed goes to any log.
#pragma once

#include <QString>

#include <array>

class QLineEdit;
class QPushButton;
class QWidget;

// A new digit order: reseeded from the clock in whole seconds, so two draws within one
// second agree; each position swaps with a random other one.
std::array<int, 10> shuffledDigits();

// Object name of digit key N ("pushButton", "pushButton1", ...) and of a letter key.
QString digitKeyName(int position);
QString letterKeyName(char letter);

// The 36 character keys of a window's form: ten columns at columnX, the digit row and the
// letter rows at rowY (u to z in columns 2 to 7 of the last row), taking focus by Tab only.
struct KeyboardLayout {
    std::array<int, 10> columnX;
    std::array<int, 4> rowY;
    int size;
    QString digitStyle;
    QString letterStyle;
};
void addCharacterKeys(QWidget* parent, const KeyboardLayout& layout);

// Labels the window's digit keys with the order.
void labelDigitKeys(QWidget* window, const std::array<int, 10>& digits);

// Types the label at the cursor (a selection stays); no field, nothing happens.
void typeKey(QLineEdit* field, const QString& label);
// Removes the character before the cursor.
void backspaceKey(QLineEdit* field);
// Each letter key showing one case of its letter shows the other; other labels stay.
void flipLetterCase(QWidget* window);
// Letter keys showing the other case of their letter show this one.
void setLetterCase(QWidget* window, bool upper);
// The window's key of that name, for a slot that types its label.
QPushButton* key(QWidget* window, const char* name);
