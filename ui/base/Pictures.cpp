#include "uibase/Pictures.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QSet>
#include <QSvgRenderer>

#include "platform/paths.h"
#include "platform/resources.h"
#include "svg/SvgPicture.h"

namespace ombrix::ui {

namespace {

struct Store {
    platform::ResourceModule module;
    bool opened = false;
    QHash<QString, QPixmap> cache;
    QSet<QString> missing;

    platform::ResourceModule* Module() {
        if (!opened) {
            opened = true;
            module.OpenFromProgramFolder("Ombrix.epr");
        }
        return module.IsOpen() ? &module : nullptr;
    }
};

Store& TheStore() {
    static Store store;
    return store;
}

QString Stem(const QString& name) {
    return QFileInfo(name).completeBaseName();
}

// The highest ratio among the screens, so a window moved to the sharper
// screen stays sharp.
qreal ScreenRatio() {
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app ? std::max<qreal>(1.0, app->devicePixelRatio()) : 1.0;
}

// The SVG source of a picture: a file in the program's "images" folder, else
// the module's copy. Empty when there is none.
QByteArray SvgSource(Store& s, const QString& folder, const QString& stem) {
    QFile file(folder + stem + ".svg");
    if (file.exists() && file.open(QIODevice::ReadOnly)) return file.readAll();
    if (auto* m = s.Module()) {
        if (auto bytes = m->Read(("images/" + stem + ".svg").toStdString()))
            return QByteArray(reinterpret_cast<const char*>(bytes->data()),
                              static_cast<qsizetype>(bytes->size()));
    }
    return {};
}

QPixmap LoadPicture(Store& s, const QString& stem, qreal ratio) {
    const QString folder = QString::fromStdString(platform::ProgramFolder()) + "images/";
    QPixmap pix;
    // A skin's bitmap in the program folder wins over the built-in picture.
    for (const char* ext : {".png", ".bmp", ".ico"}) {
        if (QFileInfo::exists(folder + stem + ext) && pix.load(folder + stem + ext)) return pix;
    }
    if (const QByteArray svg = SvgSource(s, folder, stem); !svg.isEmpty()) {
        const QPixmap drawn = Pictures::Render(svg, ratio);
        if (!drawn.isNull()) return drawn;
    }
    if (auto* m = s.Module()) {
        if (auto bytes = m->Read(("images/" + stem + ".png").toStdString())) {
            pix.loadFromData(bytes->data(), static_cast<uint>(bytes->size()), "PNG");
        }
    }
    return pix;
}

// A program icon drawn at a size only when someone asks for that size: a desktop
// takes each size once (into the window's icon property) and keeps its own copy, so
// nothing is drawn ahead or held here beyond the small sizes painted again and again.
class DrawnIconEngine final : public QIconEngine {
public:
    explicit DrawnIconEngine(QByteArray svg) : svg_(std::move(svg)) {}

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }
    QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
        const int side = std::max(1, static_cast<int>(std::min(size.width(), size.height())));
        const QString key = QString::number(side) + '@' + QString::number(scale);
        if (auto it = small_.find(key); it != small_.end()) return *it;
        const QPixmap p = Pictures::Render(svg_, scale, QSize(side, side));
        if (side <= kKeptSide) small_.insert(key, p);
        return p;
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        const qreal scale = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawPixmap(rect, scaledPixmap(rect.size(), mode, state, scale));
    }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        QList<QSize> sizes;
        for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) sizes.append(QSize(side, side));
        return sizes;
    }
    QIconEngine* clone() const override { return new DrawnIconEngine(svg_); }
    QString key() const override { return QStringLiteral("ombrix-drawn"); }
    bool isNull() override { return svg_.isEmpty(); }

private:
    static constexpr int kKeptSide = 32;
    QByteArray svg_;
    QHash<QString, QPixmap> small_;
};

}  // namespace

QPixmap Pictures::Render(const QByteArray& svg, qreal ratio, QSize size) {
    return RenderSvg(svg, ratio, size);
}

QPixmap Pictures::Get(const QString& name) {
    return Get(name, ScreenRatio());
}

QPixmap Pictures::Get(const QString& name, qreal ratio) {
    Store& s = TheStore();
    const QString stem = Stem(name);
    const QString key = stem + '@' + QString::number(ratio);
    if (auto it = s.cache.find(key); it != s.cache.end()) return *it;
    const QPixmap pix = LoadPicture(s, stem, ratio);
    if (pix.isNull()) s.missing.insert(stem);
    s.cache.insert(key, pix);
    return pix;
}

QIcon Pictures::Icon(const QString& name) {
    const QString folder = QString::fromStdString(platform::ProgramFolder()) + "images/";
    const QByteArray svg = SvgSource(TheStore(), folder, Stem(name));
    const QSize natural = svg.isEmpty() ? QSize() : QSvgRenderer(svg).defaultSize();
    // A large square picture is a program icon: drawn at each size a desktop asks
    // for (title bars, task bars, switchers) instead of scaled from one, and only
    // when asked.
    if (natural.width() >= 48 && natural.width() == natural.height()) {
        // Qt owns the engine from here.
        QIcon icon(new DrawnIconEngine(svg));
        if (!icon.isNull()) return icon;
    }
    return QIcon(Get(name));
}

QCursor Pictures::HandCursor() {
    // Cursor hot spots count in the picture's own pixels: keep it at 1x.
    const QPixmap p = Get("CUR_HAND", 1.0);
    if (p.isNull()) return QCursor(Qt::PointingHandCursor);
    return QCursor(p, 6, 1);
}

QStringList Pictures::Missing() {
    return TheStore().missing.values();
}

}  // namespace ombrix::ui
