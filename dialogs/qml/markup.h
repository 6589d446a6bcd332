// Transaction texts come from the bank's page through the adapter and may hold markup. They are
// shown as Qt Quick styled text reduced to a small set of tags, so that the page can bold or
// colour a line but never make the window load anything (no pictures, no links).
#pragma once

#include <QByteArray>
#include <QString>

// The UTF-8 text as styled text: allowed tags kept (font with its colour and size only), every
// other "<" and "&" shown as written, line feeds as line breaks, and a blank between digits
// made a no-break space, so that a line never ends inside a number written in groups.
QString styledTransactionText(const QByteArray& utf8);
