// Wiping the text taken from a line edit wipes the characters the edit itself held: the
// taken QString shares the edit's buffer, and a wipe of a fresh copy would leave the secret.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <cstdlib>
#include <memory>

#include "SecretText.h"

namespace {

class WipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = std::make_unique<QApplication>(argc_, argv_);
        edit_ = std::make_unique<QLineEdit>();
        edit_->setEchoMode(QLineEdit::Password);
        for (QChar c : QStringLiteral("s3cret")) {
            QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
            QApplication::sendEvent(edit_.get(), &press);
        }
        ASSERT_EQ(edit_->text(), QStringLiteral("s3cret"));
    }
    static bool allZero(const QChar* chars, int count) {
        for (int i = 0; i < count; ++i)
            if (!chars[i].isNull()) return false;
        return true;
    }

    int argc_ = 1;
    char name_[10] = "wipe_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QLineEdit> edit_;
};

TEST_F(WipeTest, TakenTextWipesTheEditsBuffer) {
    QString taken = edit_->text();
    const QChar* held = edit_->text().constData();
    ASSERT_EQ(taken.constData(), held) << "the taken text no longer shares the edit's buffer";
    wipe(taken);
    EXPECT_TRUE(allZero(held, 6));
    EXPECT_TRUE(allZero(edit_->text().constData(), edit_->text().size()));
}

TEST_F(WipeTest, BytesSharedWithACopyAreWipedForBoth) {
    QByteArray secret = edit_->text().toLatin1();
    QByteArray copy = secret;
    wipe(secret);
    EXPECT_EQ(copy, QByteArray(6, '\0'));
}

TEST_F(WipeTest, LineEditWipeClearsTheEditAndItsOldBuffer) {
    QString taken = edit_->text();
    wipe(*edit_);
    EXPECT_TRUE(edit_->text().isEmpty());
    EXPECT_TRUE(allZero(taken.constData(), taken.size()));
}

// A literal's buffer may be read-only: the variable is wiped, the literal is not written.
TEST(Wipe, LiteralsAreCopiedAndEmptyTextsLeftAlone) {
    QString literal = QStringLiteral("not typed");
    const QString again = literal;
    wipe(literal);
    EXPECT_EQ(literal, QString(9, QChar(0)));
    EXPECT_EQ(again, QStringLiteral("not typed"));
    QString empty;
    wipe(empty);
    EXPECT_TRUE(empty.isNull());
}

}  // namespace
