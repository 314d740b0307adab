// Fills a text of the language file with arguments. The texts come from
// user-editable files, so they are never used as a printf format: each
// conversion (%s, %d, %8.2f ...) takes the next argument, already written out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix {

std::string FormatText(std::string_view format, const std::vector<std::string>& args);

// Text id formatted with arguments.
std::string LangFormat(std::int32_t id, const std::vector<std::string>& args);

}  // namespace ombrix
