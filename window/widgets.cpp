#include "widgets.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>
#include <QString>
#include <QStringList>
#include <QTextDocument>
#include <QToolTip>

#include <algorithm>

void set_entries(QComboBox* selector, const std::vector<std::string>& entries) {
    selector->clear();
    for (const std::string& entry : entries) selector->addItem(QString::fromStdString(entry));
    selector->setCurrentIndex(0);
}

void set_indicator_lit(QLabel* label, bool on) {
    // The poll sets the colours every 100 ms, mostly unchanged: the two sheets are made once, and
    // restyling (which re-polishes the widget) happens only when the colour changes. ".QLabel"
    // is the label alone: a sheet without a selector reaches the label's tool tip too (a QLabel
    // of a subclass), and would put the tip's text on the indicator's colour.
    const auto with_background = [](const char* colour) {
        return QStringLiteral(".QLabel { border: 1px ridge; background-color: %1; }").arg(QLatin1String(colour));
    };
    static const QString lit = with_background(kIndicatorOn);
    static const QString unlit = with_background(kIndicatorOff);
    const QString& sheet = on ? lit : unlit;
    if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
}

void set_tool_tip(QWidget* widget, const QString& text) {
    // Qt shows plain text on one line however long it is. A line wider than this is wrapped: the
    // tip becomes rich text in a table of this width, whose text breaks at blanks, or anywhere in
    // a path longer than the width.
    const QFontMetrics metrics(QToolTip::font());
    const int width = metrics.averageCharWidth() * kToolTipColumns;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const bool wide = std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return metrics.horizontalAdvance(line) > width; });
    if (!wide && !Qt::mightBeRichText(text)) {
        widget->setToolTip(text);
        return;
    }
    // Escaped and kept as written, line breaks and runs of blanks included: a reason may carry
    // what a server sent, which must not be taken for markup.
    const QString paragraph = QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>");
    widget->setToolTip(wide ? QStringLiteral("<table width=\"%1\" cellspacing=\"0\" cellpadding=\"0\"><tr><td>%2</td></tr></table>")
                                  .arg(width)
                                  .arg(paragraph)
                            : paragraph);
}
