// The banner under the main window's pages: the service's banner page,
// fetched without blocking and shown as plain text; hidden when there is none.
#pragma once

#include <QString>
#include <QWidget>

class QNetworkAccessManager;
class QNetworkReply;
class QPlainTextEdit;

namespace ombrix::ui {

class BannerPanel : public QWidget {
    Q_OBJECT
public:
    explicit BannerPanel(QWidget* parent = nullptr);
    // Fetches the page at url (http or https only); anything else hides the panel.
    void Load(const QString& url);
    // Shown, or would be once its window shows.
    bool Shown() const;
    QString Text() const;

private:
    void Finished(QNetworkReply* reply);

    QPlainTextEdit* text_;
    QNetworkAccessManager* net_ = nullptr;
};

}  // namespace ombrix::ui
