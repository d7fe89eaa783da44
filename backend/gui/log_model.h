// The activity log's lines as a list model: appended in batches, kept for the life of the process.
#pragma once

#include <string>
#include <vector>

#include <QAbstractListModel>
#include <QString>

namespace trevanik::gui {

class LogModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // UI thread only. One insertion for the whole batch keeps long bursts cheap for the view.
    void append(const std::vector<std::string>& lines);

  private:
    std::vector<QString> lines_;
};

}  // namespace trevanik::gui
