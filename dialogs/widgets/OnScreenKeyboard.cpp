// On-screen keyboard: the keys, their labels, the digit order and the edits a click makes.
#include "OnScreenKeyboard.h"

#include <QLineEdit>
#include <QPushButton>

#include <cstdlib>
#include <ctime>
#include <utility>

// Supplies the keyboard shared by password windows: it creates the keys, labels them and edits the
// target field when one is clicked. Keys are found by object name under the given window, so
// nothing is stored here between calls. addCharacterKeys() must run first, then labelDigitKeys(),
// because the digit keys are created without a label.
std::array<int, 10> shuffledDigits() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::array<int, 10> a = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int i = 0; i < 10; ++i) {
        int r;
        // Draws again until the partner differs from i. A digit can still end up at home: if 0
        // swaps with 1 and then 1 swaps with 0, both are back. Swapping keeps every digit present
        // exactly once.
        do {
            r = std::rand() % 10;
        } while (r == i);
        std::swap(a[i], a[r]);
    }
    return a;
}

QString digitKeyName(int position) {
    return position == 0 ? QStringLiteral("pushButton") : QStringLiteral("pushButton%1").arg(position);
}

QString letterKeyName(char letter) {
    return QStringLiteral("pushButton") + QLatin1Char(letter);
}

void addCharacterKeys(QWidget* parent, const KeyboardLayout& layout) {
    auto add = [&](const QString& name, int column, int row, const QString& style, const QString& text) {
        auto* button = new QPushButton(parent);
        button->setObjectName(name);
        button->setGeometry(layout.columnX[column], layout.rowY[row], layout.size, layout.size);
        button->setFocusPolicy(Qt::TabFocus);
        button->setStyleSheet(style);
        button->setText(text);
    };
    for (int k = 0; k < 10; ++k) add(digitKeyName(k), k, 0, layout.digitStyle, QString());
    for (char c = 'a'; c <= 'z'; ++c) {
        // Twenty letters fill rows 1 and 2, the other six go to row 3 from column 2. So 'k' (index
        // 10) lands in row 2, column 0, and 'z' (index 25) in row 3, column 7.
        const int index = c - 'a';
        const int row = index < 20 ? 1 + index / 10 : 3;
        const int column = index < 20 ? index % 10 : 2 + (index - 20);
        add(letterKeyName(c), column, row, layout.letterStyle, QString(QLatin1Char(c)));
    }
}

void labelDigitKeys(QWidget* window, const std::array<int, 10>& digits) {
    for (int n = 0; n < 10; ++n)
        if (QPushButton* b = window->findChild<QPushButton*>(digitKeyName(n)))
            b->setText(QString::number(digits[n]));
}

void typeKey(QLineEdit* field, const QString& label) {
    if (field == nullptr) return;
    const QString text = field->text();
    const int p = field->cursorPosition();
    if (p >= text.size()) {
        field->setText(text + label);
        return;
    }
    field->setText(text.left(p) + label + text.mid(p));
    // setText() moves the cursor to the end, so it is put back behind the new character. Typing 9
    // into "1234" with the cursor at 2 gives "12934" and cursor 3.
    field->setCursorPosition(p + label.size());
}

void backspaceKey(QLineEdit* field) {
    if (field == nullptr) return;
    const QString text = field->text();
    const int p = field->cursorPosition();
    if (p >= text.size()) {
        // On an empty field the length passed is -1, for which left() returns the whole, empty
        // string; nothing changes.
        field->setText(text.left(text.size() - 1));
    } else if (p > 0) {
        field->setText(text.left(p - 1) + text.mid(p));
        field->setCursorPosition(p - 1);
    }
}

namespace {

// Mode 0 swaps the case, 1 only raises and -1 only lowers. The label is read once and the branches
// exclude each other, so a key just raised is not lowered again in the same pass.
void relabelLetters(QWidget* window, int mode) {
    for (char c = 'a'; c <= 'z'; ++c) {
        QPushButton* b = window->findChild<QPushButton*>(letterKeyName(c));
        if (b == nullptr) continue;
        const QString lower = QString(QLatin1Char(c));
        const QString upper(QLatin1Char(static_cast<char>(c - 'a' + 'A')));
        const QString label = b->text();
        if (label == lower && mode >= 0)
            b->setText(upper);
        else if (label == upper && mode <= 0)
            b->setText(lower);
    }
}

}  // namespace

void flipLetterCase(QWidget* window) {
    relabelLetters(window, 0);
}

void setLetterCase(QWidget* window, bool upper) {
    relabelLetters(window, upper ? 1 : -1);
}

QPushButton* key(QWidget* window, const char* name) {
    return window->findChild<QPushButton*>(QLatin1String(name));
}
