// Hex arguments of the dialog programs, as each program decodes them today.
#pragma once

#include <QByteArray>
#include <QString>

#include "KvCryptOwners.h"

kvx_mem_ptr<char> widgetHexArgument(const char* hex);
QByteArray qmlHexArgument(const char* text);
bool wxHexArgument(const QString& hex, QByteArray& bytes);
