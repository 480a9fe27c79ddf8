// Small helpers for the controls, shared by the builders, the handlers and the poll.
#pragma once

#include <string>
#include <vector>

class QComboBox;
class QLabel;

inline constexpr char kIndicatorOff[] = "#a0a0a0";  // absent, or no firmware loaded
inline constexpr char kIndicatorOn[] = "#42a459";   // present, or a firmware loaded

// Sets the label's background to kIndicatorOn or kIndicatorOff, keeping its 1 px ridge border.
void set_indicator_lit(QLabel* label, bool on);

// Replaces a selector's entries and shows entry 0; no selection handler runs.
void set_entries(QComboBox* selector, const std::vector<std::string>& entries);
