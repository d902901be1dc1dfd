#pragma once
// The one row of the panel that offers the natural voice's download, shows
// its progress, lets the user cancel it and offers a retry after a failure.
// It only shows the download's state: starting goes through the caller's
// action (the engine controller's download), cancelling straight to the
// download. A failure's sentence is the caller's to show.
#include <QWidget>

#include <functional>

class HoverRow;
class ModelDownload;
class ProgressBar;
class StyledButton;
class TextLabel;

class NaturalVoiceDownloadRow : public QWidget {
  Q_OBJECT
 public:
  NaturalVoiceDownloadRow(ModelDownload& download, std::function<void()> start, QWidget* parent = nullptr);

  // "Download · 337.4 MB" for an archive of that many bytes.
  static QString offerTitle(qint64 archiveBytes);
  // "12 of 337 MB": whole decimal megabytes, each rounded down.
  static QString progressDetail(qint64 received, qint64 archiveBytes);
  // The share received, at most 1.
  static double progressValue(qint64 received, qint64 archiveBytes);

  HoverRow* offerRow() const { return offer_; }
  StyledButton* offerButton() const { return offerButton_; }
  QWidget* progressBlock() const { return progress_; }
  TextLabel* progressTitle() const { return progressTitle_; }
  TextLabel* progressDetailLabel() const { return detail_; }
  StyledButton* cancelButton() const { return cancel_; }
  ProgressBar* progressBar() const { return bar_; }

 private:
  void refresh();

  ModelDownload& download_;
  HoverRow* offer_;
  StyledButton* offerButton_;
  QWidget* progress_;
  TextLabel* progressTitle_;
  TextLabel* detail_;
  StyledButton* cancel_;
  ProgressBar* bar_;
};
