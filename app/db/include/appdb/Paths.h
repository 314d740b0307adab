// Where a service number's files live.
#pragma once

#include <cstdint>
#include <string>

namespace appdb {

// <home>/.tarv1511/ombrix/<number>; the number is written in decimal digits only.
std::string userDataDir(const std::string& homeFolder, int32_t number);
// The same folder with a trailing slash.
std::string userDataPath(const std::string& homeFolder, int32_t number);
// $HOME, else the current folder.
std::string defaultHomeFolder();
// Creates the folder and every missing parent, outermost first, each 0700.
void forceFolders(const std::string& path);

}  // namespace appdb
