#include "Pictures.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <mutex>

#include "platform/paths.h"
#include "platform/resources.h"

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

}  // namespace

QPixmap Pictures::Get(const QString& name) {
    Store& s = TheStore();
    const QString stem = Stem(name);
    if (auto it = s.cache.find(stem); it != s.cache.end()) return *it;
    QPixmap pix;
    const QString folder = QString::fromStdString(platform::ProgramFolder()) + "images/";
    for (const char* ext : {".png", ".bmp", ".ico"}) {
        if (QFileInfo::exists(folder + stem + ext) && pix.load(folder + stem + ext)) break;
    }
    if (pix.isNull()) {
        if (auto* m = s.Module()) {
            if (auto bytes = m->Read(("images/" + stem + ".png").toStdString())) {
                pix.loadFromData(bytes->data(), static_cast<uint>(bytes->size()), "PNG");
            }
        }
    }
    if (pix.isNull()) s.missing.insert(stem);
    s.cache.insert(stem, pix);
    return pix;
}

QIcon Pictures::Icon(const QString& name) {
    return QIcon(Get(name));
}

QCursor Pictures::HandCursor() {
    const QPixmap p = Get("CUR_HAND");
    if (p.isNull()) return QCursor(Qt::PointingHandCursor);
    return QCursor(p, 6, 1);
}

QStringList Pictures::Missing() {
    return TheStore().missing.values();
}

}  // namespace ombrix::ui
