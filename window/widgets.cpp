#include "widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QString>
#include <QTextDocument>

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
    // Text that Qt takes for rich text is escaped and kept as written, line breaks and runs of
    // blanks included; any other text is shown plain as it stands.
    widget->setToolTip(Qt::mightBeRichText(text)
                           ? QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() + QStringLiteral("</p>")
                           : text);
}
