/*
 * Fetches a banner page over http(s), shows it in a BannerBrowser, then fetches the page's
 * pictures itself and feeds them to the browser's image cache. Each fetch bumps generation_, so
 * answers for an earlier page are dropped. A failed page is retried on a single-shot timer whose
 * delay doubles up to kMaxRetryDelay. Every download goes through Collect, which caps its size,
 * and each picture that arrives re-sets the HTML so the browser asks loadResource again and finds
 * it. While shown, the panel grows its top window to the layout's minimum height.
 */
#include "BannerPanel.h"

#include <QBuffer>
#include <QEvent>
#include <QImageReader>
#include <QLayout>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>
#include <memory>

namespace ombrix::ui {

namespace {

// Only valid http and https addresses count; mailto is admitted separately for clicked links.
bool IsWebUrl(const QUrl& url) {
    return url.isValid() && (url.scheme() == "http" || url.scheme() == "https");
}

// Reads one reply into memory up to limit bytes; more than that stops the transfer.
void Collect(QNetworkReply* reply, qint64 limit,
             std::function<void(QNetworkReply*, const QByteArray&, bool tooBig)> done) {
    // Shared so the readyRead and finished handlers see the same body and flag.
    auto body = std::make_shared<QByteArray>();
    auto tooBig = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, tooBig, limit] {
        // At most limit+1 bytes are ever kept: with limit 65536 and 65000 held, up to 537 are
        // read; reaching 65537 proves the body too big, and it is cut back to 65536.
        body->append(reply->read(limit + 1 - body->size()));
        if (body->size() > limit && !*tooBig) {
            *tooBig = true;
            body->truncate(limit);
            // The abort ends the reply with finished; the flag stops that handler appending more.
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply,
                     [reply, body, tooBig, done = std::move(done)] {
                         // Deferred deletion keeps reply valid while done runs.
                         reply->deleteLater();
                         if (!*tooBig) body->append(reply->readAll());
                         done(reply, *body, *tooBig);
                     });
}

// Both a clean transfer and a 2xx status are needed.
bool Succeeded(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
}

}  // namespace

// The base class's loading is never called, so nothing is read from files or the network; only
// images already fetched into images_ are returned.
QVariant BannerBrowser::loadResource(int type, const QUrl& name) {
    if (type != QTextDocument::ImageResource) return {};
    if (auto it = images_.constFind(Resolve(name)); it != images_.constEnd()) return *it;
    return {};
}

QSet<QUrl> BannerBrowser::ImageUrls() const {
    QSet<QUrl> out;
    for (QTextBlock b = document()->begin(); b.isValid(); b = b.next())
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat f = it.fragment().charFormat();
            if (!f.isImageFormat()) continue;
            const QUrl url = Resolve(QUrl(f.toImageFormat().name()));
            // Relative picture addresses are resolved against the page first; the set removes
            // duplicates.
            if (IsWebUrl(url)) out.insert(url);
        }
    return out;
}

BannerPanel::BannerPanel(QWidget* parent) : QWidget(parent) {
    setObjectName("pnlBanner");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("#pnlBanner { border-top: 1px solid palette(mid); }");
    setFixedHeight(90);
    view_ = new BannerBrowser(this);
    view_->setObjectName("WebBrowser1");
    view_->setReadOnly(true);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    view_->viewport()->setContextMenuPolicy(Qt::NoContextMenu);
    // Links leave for the user's browser; the banner itself never navigates.
    view_->setOpenLinks(false);
    view_->setOpenExternalLinks(false);
    // With link opening off, clicks only arrive here; relative links are resolved against the
    // page.
    connect(view_, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
        const QUrl url = view_->Resolve(link);
        if (IsWebUrl(url) || (url.isValid() && url.scheme() == "mailto")) emit linkActivated(url);
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(view_);
    retry_ = new QTimer(this);
    retry_->setSingleShot(true);
    connect(retry_, &QTimer::timeout, this, &BannerPanel::RetryIfFailed);
    hide();
    // The filter lets FitWindow react to the top window's layout requests; a panel that is its own
    // window gets none.
    if (window() != this) window()->installEventFilter(this);
}

QNetworkReply* BannerPanel::Get(const QUrl& url) {
    if (!net_) {
        net_ = new QNetworkAccessManager(this);
        net_->setObjectName("BannerLoader");
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(15000);
    // NoLessSafeRedirectPolicy refuses redirects from https to http.
    request.setMaximumRedirectsAllowed(3);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    return net_->get(request);
}

void BannerPanel::Load(const QString& address) {
    // A fresh Load restarts the back-off; RetryIfFailed keeps the current delay.
    nextRetry_ = firstRetry_;
    Fetch(address);
}

void BannerPanel::RetryIfFailed() {
    if (!failed_.isEmpty()) Fetch(failed_);
}

void BannerPanel::SetRetryDelay(std::chrono::milliseconds first) {
    firstRetry_ = nextRetry_ = first;
}

// By value: the address may be failed_, which is forgotten here.
void BannerPanel::Fetch(QString address) {
    // Outstanding page and picture callbacks carry the old generation and so do nothing.
    ++generation_;
    failed_.clear();
    retry_->stop();
    const QUrl url(address);
    // A non-web address hides the panel and schedules no retry.
    if (!IsWebUrl(url)) {
        hide();
        return;
    }
    const int generation = generation_;
    Collect(Get(url), kPageLimit,
            [this, generation, address](QNetworkReply* reply, const QByteArray& body, bool tooBig) {
                if (generation != generation_) return;
                // A page past the bound is shown as far as it came.
                if (!tooBig && !Succeeded(reply)) return Failed(address);
                // A success restarts the back-off for later failures.
                nextRetry_ = firstRetry_;
                PageFinished(reply, body);
            });
}

// The site may come up later (a server still starting, a network not yet there).
void BannerPanel::Failed(const QString& address) {
    hide();
    failed_ = address;
    retry_->start(nextRetry_);
    // With the default 30 s, retries come after 30, 60, 120, 240 and 480 s, then 960 s is capped
    // to 600 s.
    nextRetry_ = std::min(nextRetry_ * 2, kMaxRetryDelay);
}

void BannerPanel::PageFinished(QNetworkReply* reply, const QByteArray& body) {
    view_->SetPageUrl(reply->url());  // after redirects: the pictures are read against it
    // A new page starts with no pictures, requests or count from the previous one.
    view_->ClearImages();
    requested_.clear();
    imagesShown_ = 0;
    // The body is read as UTF-8 whatever charset the server names.
    html_ = QString::fromUtf8(body);
    ShowHtml();
    show();
    FitWindow();
}

// The strip takes room of its own: while it shows, a window shorter than its contents
// need (now, or after a page of it changed) grows rather than squeeze the panels above.
void BannerPanel::FitWindow() {
    QWidget* top = window();
    if (top == this || isHidden()) return;
    if (QLayout* layout = top->layout()) {
        const int need = layout->totalMinimumSize().height();  // with the menu bar
        // The window only grows here; it is never shrunk.
        if (top->height() < need) top->resize(top->width(), need);
    }
}

bool BannerPanel::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window() && event->type() == QEvent::LayoutRequest && !isHidden())
        QMetaObject::invokeMethod(this, &BannerPanel::FitWindow, Qt::QueuedConnection);
    return QWidget::eventFilter(watched, event);
}

void BannerPanel::ShowHtml() {
    view_->setHtml(html_);
    FetchWanted();
}

void BannerPanel::FetchWanted() {
    const int generation = generation_;
    for (const QUrl& url : view_->ImageUrls()) {
        // requested_ stops a picture being fetched twice when ShowHtml runs again, and caps
        // requests at kMaxImages per page.
        if (requested_.contains(url) || requested_.size() >= kMaxImages) continue;
        requested_.insert(url);
        Collect(Get(url), kImageLimit,
                [this, generation, url](QNetworkReply* reply, const QByteArray& body, bool tooBig) {
                    // A picture that is stale, too big or failed is dropped without a retry.
                    if (generation != generation_ || tooBig || !Succeeded(reply)) return;
                    ImageFinished(url, body);
                });
    }
}

void BannerPanel::ImageFinished(const QUrl& url, const QByteArray& body) {
    QBuffer buffer;
    buffer.setData(body);
    QImageReader reader(&buffer);
    // The dimensions come from the image header before decoding, so a picture with a side over
    // kMaxImageSide, or an unreadable format, is refused undecoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > kMaxImageSide || size.height() > kMaxImageSide) return;
    const QImage image = reader.read();
    if (image.isNull()) return;
    view_->AddImage(url, image);
    ++imagesShown_;
    // Re-setting the HTML shows the new picture; FetchWanted then skips what was already
    // requested.
    ShowHtml();
}

bool BannerPanel::Shown() const {
    // Before the window shows, isVisible is false, so a panel not explicitly hidden counts as
    // shown.
    return isVisible() || (!window()->isVisible() && !isHidden());
}

QString BannerPanel::Text() const {
    return view_->toPlainText();
}

}  // namespace ombrix::ui
