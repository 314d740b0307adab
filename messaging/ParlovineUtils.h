// Shared pieces of the library: the call-client wrappers, the paced status
// sender, error texts, web pages, pictures and window flashing.
#pragma once

#include <cstdint>
#include <string>

#include "StatusSender.h"

class QWidget;
class QPixmap;

namespace parlovine {

// The service's web host for the pages the library opens.
inline constexpr const char* kServiceWebHost = "www.tarv1511.com";

// Error text of a call-client result code (taken as one byte).
std::u16string SessionErrorText(int32_t code);

// Appends "&lang=" and "&partner=" (texts 101, 102) when asked; only web and
// mail addresses are opened.
bool OpenWebPage(const std::string& url, bool withLanguage);
// Where opened addresses go; tests swap it.
void SetWebPageOpener(bool (*opener)(const std::string& url));

// Percent-encodes a query value.
std::string UrlEncode(const std::string& value);

// Alerts the user when the window is not the active one.
void FlashIfBackground(QWidget* window);

// Loads the picture when the file exists.
bool LoadGraphicFile(const std::u16string& fileName, QPixmap& picture);
// A picture by its file name: from the images folder (setting 11) when the file is
// there, else the module's rendering of it ("images/<name>.png" in the resource module).
bool LoadPicture(const std::string& fileName, QPixmap& picture);
// The bytes of a resource of the host's resource module (setting 1); empty when missing.
std::string ResourceBytes(const std::string& name);

}  // namespace parlovine
