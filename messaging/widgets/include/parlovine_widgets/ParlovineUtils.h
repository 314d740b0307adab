// Shared pieces of the library: the call-client wrappers, the paced status
// sender, error texts, web pages, pictures and window flashing.
#pragma once

#include <cstdint>
#include <string>

#include "parlovine_model/StatusSender.h"

#include <QtGlobal>

class QWidget;
class QPixmap;

namespace parlovine {

// Error text of a call-client result code (taken as one byte).
std::u16string SessionErrorText(int32_t code);

// Appends "&lang=" and "&partner=" (texts 101, 102) when asked; only web and
// mail addresses are opened.
bool OpenWebPage(const std::string& url, bool withLanguage);
// Where opened addresses go; tests swap it.
void SetWebPageOpener(bool (*opener)(const std::string& url));

// Alerts the user when the window is not the active one.
void FlashIfBackground(QWidget* window);

// Loads the picture when the file exists.
bool LoadGraphicFile(const std::u16string& fileName, QPixmap& picture);
// A picture by its file name ("status_online_16x16.ico"): a bitmap of that name or
// stem (.png, .bmp, .ico) in the images folder (setting 11) when there is one, else
// the SVG drawing (<stem>.svg in that folder, else "images/<stem>.svg" of the
// resource module) at the screen's device pixel ratio, else the module's
// "images/<stem>.png". Drawn pictures carry their ratio: lay out by
// deviceIndependentSize(), not size().
bool LoadPicture(const std::string& fileName, QPixmap& picture);
// The same at a given device pixel ratio.
bool LoadPicture(const std::string& fileName, qreal ratio, QPixmap& picture);
// The highest device pixel ratio among the screens (1 without a GUI).
qreal ScreenPixelRatio();
// The bytes of a resource of the host's resource module (setting 1); empty when missing.
std::string ResourceBytes(const std::string& name);

}  // namespace parlovine
