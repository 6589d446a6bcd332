// The tag allow-list of the transaction texts.
#include "markup.h"

#include <QRegularExpression>
#include <QStringList>

namespace {

const QStringList& allowedTags() {
    static const QStringList tags = {"b",  "strong", "i",  "u",  "s",  "del", "br", "p",  "tt", "code", "pre",
                                     "ol", "ul",     "li", "h1", "h2", "h3",  "h4", "h5", "h6", "font"};
    return tags;
}

// A font colour by name or #rgb; a size 1 to 7, optionally signed.
QString fontAttributes(const QString& attributes) {
    static const QRegularExpression attribute(
        QStringLiteral("\\b(color|size)\\s*=\\s*(\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression colour(QStringLiteral("^(#[0-9A-Fa-f]{3,8}|[A-Za-z]{1,20})$"));
    static const QRegularExpression size(QStringLiteral("^[+-]?[1-7]$"));
    QString kept;
    auto it = attribute.globalMatch(attributes);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const QString name = m.captured(1).toLower();
        QString value = m.captured(3);
        if (value.isEmpty()) value = m.captured(4);
        if (value.isEmpty()) value = m.captured(5);
        if ((name == QLatin1String("color") ? colour : size).match(value).hasMatch())
            kept += QLatin1Char(' ') + name + QLatin1String("=\"") + value + QLatin1Char('"');
    }
    return kept;
}

bool isEntity(const QString& text, int at) {
    static const QRegularExpression entity(QStringLiteral("^&(lt|gt|amp|quot|apos|nbsp|#[0-9]{1,7});"));
    return entity.match(text.mid(at, 12)).hasMatch();
}

}  // namespace

QString styledTransactionText(const QByteArray& utf8) {
    static const QRegularExpression tag(QStringLiteral("^<(/?)([A-Za-z][A-Za-z0-9]*)([^<>]*)>"));
    const QString text = QString::fromUtf8(utf8);
    QString out;
    out.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('<')) {
            const QRegularExpressionMatch m = tag.match(text.mid(i, 512));
            const QString name = m.hasMatch() ? m.captured(2).toLower() : QString();
            const QString rest = m.captured(3);
            // The name must end the tag's first word: "<bx>" is no "<b>".
            const bool wordEnds = rest.isEmpty() || rest.at(0).isSpace() || rest.at(0) == QLatin1Char('/');
            if (m.hasMatch() && wordEnds && allowedTags().contains(name)) {
                const bool closing = !m.captured(1).isEmpty();
                out += QLatin1Char('<') + (closing ? QLatin1String("/") : QLatin1String("")) + name;
                if (!closing && name == QLatin1String("font")) out += fontAttributes(rest);
                out += QLatin1Char('>');
                i += m.capturedLength(0) - 1;
            } else {
                out += QLatin1String("&lt;");
            }
        } else if (c == QLatin1Char('>')) {
            out += QLatin1String("&gt;");
        } else if (c == QLatin1Char('&')) {
            out += isEntity(text, i) ? QStringLiteral("&") : QStringLiteral("&amp;");
        } else if (c == QLatin1Char('\n')) {
            out += QLatin1String("<br>");
        } else if (c == QLatin1Char(' ') && i > 0 && text.at(i - 1).isDigit() && i + 1 < text.size() &&
                   text.at(i + 1).isDigit()) {
            // A number written in groups ("7000 0123 4567") is read as one word: no line ends
            // between its groups. As the entity: the styled text reads the bare character as a
            // blank where a line may end.
            out += QLatin1String("&nbsp;");
        } else if (c != QLatin1Char('\r')) {
            out += c;
        }
    }
    return out;
}
