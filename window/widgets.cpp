#include "widgets.h"

#include <QComboBox>
#include <QLabel>
#include <QString>

void set_entries(QComboBox* selector, const std::vector<std::string>& entries) {
    selector->clear();
    for (const std::string& entry : entries) selector->addItem(QString::fromStdString(entry));
    selector->setCurrentIndex(0);
}

void set_indicator_colour(QLabel* label, const char* colour) {
    const QString sheet = QStringLiteral("border: 1px ridge; background-color: %1;").arg(QLatin1String(colour));
    // Restyling re-polishes the widget; the poll sets the colours every 100 ms, mostly unchanged.
    if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
}
