// Wipes for the Qt texts and line edits that held a typed password or PIN.
#pragma once

#include <QByteArray>
#include <QLineEdit>
#include <QString>

#include "Secret.h"

// Qt shares a text's buffer between its copies (a line edit's text() hands out its own), and
// data() would first give this copy a buffer of its own and wipe only that: these wipes write
// through constData() into the buffer every holder sees. A buffer Qt did not allocate (a
// literal, raw data) may be read-only and holds no typed text: that one is copied and the copy
// wiped, as data() does.
inline void wipe(QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    char* shared = bytes.data_ptr()->alloc != 0 ? const_cast<char*>(bytes.constData()) : bytes.data();
    Kalmora::wipe(shared, static_cast<size_t>(bytes.size()));
}

inline void wipe(QString& text) {
    if (text.isEmpty()) return;
    QChar* shared = text.data_ptr()->alloc != 0 ? const_cast<QChar*>(text.constData()) : text.data();
    Kalmora::wipe(shared, static_cast<size_t>(text.size()) * sizeof(QChar));
}

// The typed text in the edit's own buffer, then the edit emptied. With an input mask the edit
// hands out a copy instead, and its buffer is not reached.
inline void wipe(QLineEdit& edit) {
    QString text = edit.text();
    wipe(text);
    edit.clear();
}
