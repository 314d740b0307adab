/*
 * Opens web pages through a replaceable opener, turns session error codes into text, and finds
 * pictures and resource bytes for the widgets. OpenWebPage builds the address and calls the opener
 * held in an atomic pointer; the default opener reports a failure in a message box. LoadPicture
 * tries bitmaps in the host's image folder first. It then draws an SVG, from that folder or the
 * resource module, at the screen's pixel ratio. Last, it decodes a PNG from the module through
 * ResourceBytes.
 */
#include "parlovine_widgets/ParlovineUtils.h"

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include "foundation/Funbase.h"
#include "parlovine_model/ParlovineVar.h"
#include "parlovine_model/TextUtil.h"
#include "platform/resources.h"
#include "platform/url.h"
#include "svg/SvgPicture.h"

namespace parlovine {
namespace {

// No browser took the page: said in words with the address to copy, on the
// window's thread; a password key in it is never shown.
void SayPageNotOpened(const std::string& shown) {
    const std::u16string text = FormatText(LangStr(2168), {jx::Utf8ToUtf16(shown)});
    // The box is allocated, deleted on close and shown with open(), so the caller does not wait.
    // Plain text keeps the address from being read as markup, and selectable text lets the user
    // copy it.
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"),
                                QString::fromStdU16String(text), QMessageBox::Ok);
    box->setObjectName("msgPageNotOpened");
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

bool DefaultOpener(const std::string& url) {
    // Only the copy shown to the user loses the password key; OpenUrl gets the full url. The
    // lambda holds its own copy, so it outlives this call, and it does nothing when no application
    // object exists.
    const std::string shown = platform::WithoutPasswordKey(url);
    auto tell = [shown] {
        // The opener's end is seen on a background thread.
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [shown] { SayPageNotOpened(shown); }, Qt::QueuedConnection);
    };
    // A false from OpenUrl is reported here directly and returned. Otherwise any notice comes only
    // through tell.
    if (platform::OpenUrl(url, nullptr, tell)) return true;
    SayPageNotOpened(shown);
    return false;
}
// It is loaded and replaced atomically, so SetWebPageOpener can swap it while another thread opens
// a page.
std::atomic<bool (*)(const std::string&)> gOpener = &DefaultOpener;

}  // namespace

std::u16string SessionErrorText(int32_t code) {
    // Only the low byte counts, so 257 gives the same text as 1. A code with no case falls back to
    // ToText of that byte.
    switch (static_cast<uint8_t>(code)) {
        case 1:
            return u"协议版本不兼容";
        case 2:
            return u"无效的端点标识，或者呼叫请求端点没有注册";
        case 3:
            return u"重复等录";
        case 4:
            return u"无效的终端类型";
        case 5:
            return u"请求的功能不支持";
        case 6:
            return u"无效的用户名/密码";
        case 7:
            return u"数据包校验失败";
        case 8:
            return u"请求被拒绝，信用额度不足，或者没有该呼叫权限";
        case 9:
            return u"操作不被允许";
        case 17:
            return u"没有联机";
        case 22:
            return u"服务器内部资源不足";
        case 80:
            return u"会话不存在";
        default:
            return ToText(static_cast<uint8_t>(code));
    }
}

bool OpenWebPage(const std::string& url, bool withLanguage) {
    std::string full = url;
    if (withLanguage)
        full += platform::LangPartnerQuery(jx::Utf16ToUtf8(LangStr(101)),
                                           jx::Utf16ToUtf8(LangStr(102)));
    // The check covers the full address, language part included; a refused address never reaches
    // the opener.
    if (!platform::IsOpenableUrl(full)) return false;
    return gOpener.load()(full);
}

void SetWebPageOpener(bool (*opener)(const std::string& url)) {
    gOpener = opener ? opener : &DefaultOpener;
}

void FlashIfBackground(QWidget* window) {
    // A time of 0 makes Qt alert until the window is activated. A null or active window is left
    // alone.
    if (window != nullptr && !window->isActiveWindow()) QApplication::alert(window, 0);
}

std::string ResourceBytes(const std::string& name) {
    const auto* module = static_cast<const platform::ResourceModule*>(ModuleHost().ResModule());
    // An empty string stands for every failure: no module, a closed one, or a name it cannot read.
    if (module == nullptr || !module->IsOpen()) return {};
    auto bytes = module->Read(name);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

qreal ScreenPixelRatio() {
    // The highest among the screens, so a window moved to the sharper one stays sharp.
    const auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication the ratio is 1, and a reported ratio below 1 is raised to 1.
    return app ? std::max<qreal>(1.0, app->devicePixelRatio()) : 1.0;
}

bool LoadPicture(const std::string& fileName, QPixmap& picture) {
    return LoadPicture(fileName, ScreenPixelRatio(), picture);
}

bool LoadPicture(const std::string& fileName, qreal ratio, QPixmap& picture) {
    const QString folder = QString::fromStdU16String(ModuleHost().ImageFolder());
    const QString name = QString::fromStdString(fileName);
    // The stem is everything before the first dot: "status_button.bmp" gives "status_button", and
    // "a.b.png" gives "a".
    const QString stem = name.section('.', 0, 0);
    // A skin's bitmap in the images folder wins over the built-in drawing.
    if (!folder.isEmpty()) {
        // Folder and file are joined with no separator added. The name as asked is tried first, so
        // for "x.bmp" the .bmp file is tried twice.
        for (const QString& file : {name, stem + ".png", stem + ".bmp", stem + ".ico"})
            if (LoadGraphicFile((folder + file).toStdU16String(), picture)) return true;
    }
    QByteArray svg;
    if (QFile file(folder + stem + ".svg"); !folder.isEmpty() && file.open(QIODevice::ReadOnly))
        svg = file.readAll();
    if (svg.isEmpty()) {
        const std::string bytes = ResourceBytes(("images/" + stem + ".svg").toStdString());
        svg = QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
    }
    // Drawn at the screen's pixel ratio; the module's 1x rendering is the fallback.
    if (!svg.isEmpty()) {
        QPixmap drawn = ombrix::ui::RenderSvg(svg, ratio);
        if (!drawn.isNull()) {
            picture = drawn;
            return true;
        }
    }
    // This is the last choice: images/<stem>.png from the module. It returns false when that is
    // absent or fails to decode.
    const std::string bytes = ResourceBytes(("images/" + stem + ".png").toStdString());
    return !bytes.empty() && picture.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                                  static_cast<uint>(bytes.size()), "PNG");
}

bool LoadGraphicFile(const std::u16string& fileName, QPixmap& picture) {
    QString name = QString::fromStdU16String(fileName);
    if (!QFile::exists(name)) return false;
    return picture.load(name);
}

}  // namespace parlovine
