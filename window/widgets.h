// Small helpers for the controls, shared by the builders, the handlers and the poll.
#pragma once

#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QString;
class QWidget;

inline constexpr char kIndicatorOff[] = "#a0a0a0";  // absent, or no firmware loaded
inline constexpr char kIndicatorOn[] = "#42a459";   // present, or a firmware loaded

// Sets the label's background to kIndicatorOn or kIndicatorOff, keeping its 1 px ridge border.
void set_indicator_lit(QLabel* label, bool on);

// Replaces a selector's entries and shows entry 0; no selection handler runs.
void set_entries(QComboBox* selector, const std::vector<std::string>& entries);

// A tool tip's lines are wrapped at this many average characters of the tip's font.
inline constexpr int kToolTipColumns = 60;

// Sets a tool tip shown as the plain text it is: Qt renders one that looks like HTML as rich
// text, and a reason may carry what a server sent. A line wider than kToolTipColumns is wrapped.
// Every tool tip of the window is set here.
void set_tool_tip(QWidget* widget, const QString& text);
