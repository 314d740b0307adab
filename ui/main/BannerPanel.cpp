#include "BannerPanel.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

namespace ombrix::ui {

BannerPanel::BannerPanel(QWidget* parent) : QWidget(parent) {
    setObjectName("pnlBanner");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("#pnlBanner { border-top: 1px solid palette(mid); }");
    setFixedHeight(90);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName("WebBrowser1");
    text_->setReadOnly(true);
    text_->setFrameShape(QFrame::NoFrame);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setContextMenuPolicy(Qt::NoContextMenu);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(text_);
    hide();
}

void BannerPanel::Load(const QString& address) {
    const QUrl url(address);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https")) {
        hide();
        return;
    }
    if (!net_) {
        net_ = new QNetworkAccessManager(this);
        net_->setObjectName("BannerLoader");
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(15000);
    QNetworkReply* reply = net_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { Finished(reply); });
}

void BannerPanel::Finished(QNetworkReply* reply) {
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
        hide();
        return;
    }
    // The page's words as plain text: nothing the server sends is interpreted.
    QString html = QString::fromUtf8(reply->read(64 * 1024));
    html.remove(QRegularExpression("<(script|style)[^>]*>.*?</\\1>",
                                   QRegularExpression::CaseInsensitiveOption |
                                       QRegularExpression::DotMatchesEverythingOption));
    html.replace(QRegularExpression("<[^>]*>"), " ");
    html.replace("&nbsp;", " ").replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">");
    text_->setPlainText(html.simplified());
    show();
}

bool BannerPanel::Shown() const {
    return isVisible() || (!window()->isVisible() && !isHidden());
}

QString BannerPanel::Text() const {
    return text_->toPlainText();
}

}  // namespace ombrix::ui
