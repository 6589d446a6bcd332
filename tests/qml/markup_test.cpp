// The transaction texts' markup: tags that only style the text survive, everything that could
// load something or act is shown as written.
#include <gtest/gtest.h>

#include "markup.h"

namespace {

TEST(QmlTransactionMarkup, KeepsStylingAndShowsTheRestAsWritten) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"金額：1,000<br>帳號：<b>123</b>", "金額：1,000<br>帳號：<b>123</b>"},
        {"line 1\nline 2\r\n", "line 1<br>line 2<br>"},
        {"<B>Bold</B><BR/>", "<b>Bold</b><br>"},
        // Pictures and links would load or act: shown as text.
        {"<img src=\"file:///etc/passwd\">", "&lt;img src=\"file:///etc/passwd\"&gt;"},
        {"<a href=\"http://x\">x</a>", "&lt;a href=\"http://x\"&gt;x&lt;/a&gt;"},
        {"< img src=x>", "&lt; img src=x&gt;"},
        {"<bx>", "&lt;bx&gt;"},
        // Font keeps its colour and size, nothing else.
        {"<font color=\"red\" size=5 style=\"background:url(x)\">r</font>",
         "<font color=\"red\" size=\"5\">r</font>"},
        {"<font color=\"url(x)\">r</font>", "<font>r</font>"},
        // Styles could name a picture.
        {"<p style=\"background-image:url(file:///x.png)\">p</p>", "<p>p</p>"},
        {"a < b && c > d", "a &lt; b &amp;&amp; c &gt; d"},
        {"&lt;&amp;&#39;&copy;", "&lt;&amp;&#39;&amp;copy;"},
        {"<b", "&lt;b"},
        // A line never ends between the groups of a number; other blanks may end one.
        {"To 7000 0123 4567 from 12 ", "To 7000&nbsp;0123&nbsp;4567 from 12 "},
        {"A 1 a 1  2 b", "A 1 a 1  2 b"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(styledTransactionText(c.in).toStdString(), c.out) << c.in;
}

}  // namespace
