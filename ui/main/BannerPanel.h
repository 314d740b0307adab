// The banner under the main window's pages: the service's banner page, shown as
// rich text with its pictures; hidden when there is none. Nothing is fetched on the
// UI thread and nothing the page holds runs: rich text has no scripts, and the page
// and its pictures come only from http(s), each within a size bound.
#pragma once

#include <QHash>
#include <QImage>
#include <QSet>
#include <QString>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>
#include <chrono>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace ombrix::ui {

// The banner's browser: resources come from what the panel fetched, never from
// files or the network directly.
class BannerBrowser : public QTextBrowser {
    Q_OBJECT
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int type, const QUrl& name) override;

    // The page's address, against which its pictures' addresses are read.
    void SetPageUrl(const QUrl& url) { page_ = url; }
    void AddImage(const QUrl& url, const QImage& image) { images_.insert(url, image); }
    void ClearImages() { images_.clear(); }
    // The web addresses of the pictures in the document.
    QSet<QUrl> ImageUrls() const;
    QUrl Resolve(const QUrl& name) const { return page_.resolved(name); }

private:
    QUrl page_;
    QHash<QUrl, QImage> images_;
};

class BannerPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr qint64 kPageLimit = 64 * 1024;
    static constexpr qint64 kImageLimit = 512 * 1024;
    static constexpr int kMaxImages = 16;
    static constexpr int kMaxImageSide = 2048;

    // A page that could not be fetched is asked for again after the retry delay
    // (doubling up to kMaxRetryDelay) and at RetryIfFailed (the next login).
    static constexpr std::chrono::milliseconds kRetryDelay{30000};
    static constexpr std::chrono::milliseconds kMaxRetryDelay{600000};

    explicit BannerPanel(QWidget* parent = nullptr);
    // Fetches the page at url (http or https only); anything else hides the panel.
    void Load(const QString& url);
    // Asks again for a page whose last fetch failed; nothing otherwise.
    void RetryIfFailed();
    // The first delay before a failed page is asked for again (tests shorten it).
    void SetRetryDelay(std::chrono::milliseconds first);
    // Shown, or would be once its window shows.
    bool Shown() const;
    QString Text() const;
    // Pictures fetched and shown for the current page.
    int ImagesShown() const { return imagesShown_; }

signals:
    // A link the user clicked, to open in the browser (http, https or mailto only).
    void linkActivated(const QUrl& url);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void FitWindow();
    QNetworkReply* Get(const QUrl& url);
    void PageFinished(QNetworkReply* reply, const QByteArray& body);
    void ImageFinished(const QUrl& url, const QByteArray& body);
    void FetchWanted();
    void ShowHtml();
    void Fetch(QString address);
    void Failed(const QString& address);

    BannerBrowser* view_;
    QNetworkAccessManager* net_ = nullptr;
    QString html_;
    QSet<QUrl> requested_;
    int generation_ = 0;
    int imagesShown_ = 0;
    QTimer* retry_ = nullptr;
    QString failed_;  // the page whose last fetch failed
    std::chrono::milliseconds firstRetry_ = kRetryDelay;
    std::chrono::milliseconds nextRetry_ = kRetryDelay;
};

}  // namespace ombrix::ui
