/*
 * Backs the activity log's list view with a vector of lines that only grows: append converts a
 * batch to QStrings and announces it as one row insertion, and rowCount and data answer from that
 * vector, for display only.
 */
#include "backend/gui/log_model.h"

namespace trevanik::gui {

int LogModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (role != Qt::DisplayRole || !index.isValid() || index.row() >= rowCount()) return {};
    return lines_[static_cast<std::size_t>(index.row())];
}

void LogModel::append(const std::vector<std::string>& lines) {
    if (lines.empty()) return;
    const int first = rowCount();
    // The new rows are first to first+n-1: with 3 rows held and a batch of 2, the view is told
    // rows 3 and 4.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(lines.size()) - 1);
    lines_.reserve(lines_.size() + lines.size());
    for (const auto& line : lines) {
        QString text = QString::fromStdString(line);
        // Rows are one line high; a multi-line message stays readable on one row.
        text.replace(QLatin1Char('\n'), QLatin1Char(' '));
        lines_.push_back(std::move(text));
    }
    endInsertRows();
}

}  // namespace trevanik::gui
