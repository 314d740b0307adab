/*
 * Fills placeholders in a format with args, from a given format or from an id's language string.
 */
#include "center/TextFormat.h"

#include "foundation/TextFill.h"
#include "lang/LangStrings.h"

namespace ombrix {

std::string FormatText(std::string_view format, const std::vector<std::string>& args) {
    return jx::FillText(format, args);
}

std::string LangFormat(std::int32_t id, const std::vector<std::string>& args) {
    return FormatText(GetLangStr(id), args);
}

}  // namespace ombrix
