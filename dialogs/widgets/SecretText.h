// Wipes for the Qt texts that held a typed password or PIN.
#pragma once

#include <QByteArray>
#include <QString>

// Secret.h calls std::strlen without including <cstring> itself.
#include <cstring>

#include "Secret.h"

inline void wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) Kalmora::wipe(bytes.data(), static_cast<size_t>(bytes.size()));
}

inline void wipe(QString& text) {
    if (!text.isEmpty()) Kalmora::wipe(text.data(), static_cast<size_t>(text.size()) * sizeof(QChar));
}
