// The chat history's stylesheet "MessageLog.xsl" in the history folder: put
// there from the resource module and given the column headers of the language.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace parlovine {

using TextFn = std::function<std::u16string(int32_t id)>;
using XslLogFn = std::function<void(int32_t level, const std::string& text)>;

// Writes the stylesheet when missing, then sets the five column headers (texts
// 4200-4204). When the file cannot be replaced the result waits as
// "MessageLog.xsl.update". False when nothing could be written.
bool PrepareMessageLogXsl(const std::filesystem::path& folder, const std::string& resource,
                          const TextFn& text, const XslLogFn& log = {});
// The stylesheet resource (UTF-8) with the column headers of the language.
std::string LocalisedMessageLogXsl(const std::string& resource, const TextFn& text);
// At login: makes the folder, prepares a missing stylesheet and applies a
// waiting update.
void UpdateMessageLogXsl(const std::filesystem::path& folder, const std::string& resource,
                         const TextFn& text, const XslLogFn& log = {});

}  // namespace parlovine
