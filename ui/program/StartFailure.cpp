/*
 * Runs the build under a catch-all and, on failure, shows text 2003, loading the English file
 * first when no language is loaded.
 */
#include "StartFailure.h"

#include <cstdio>
#include <exception>

#include "lang/LangStrings.h"
#include "uibase/QtMessageBoxes.h"

namespace ombrix::ui {

namespace {

// Text starting with "ResId " counts as missing. rfind from position 0 tests only the prefix.
bool Missing(const std::string& text) {
    return text.rfind("ResId ", 0) == 0;
}

}  // namespace

std::string StartFailureText(const std::string& folder) {
    std::string text = GetLangStr(2003);
    if (Missing(text)) {
        std::string error;
        if (LoadLanguageFile("English.lang", folder, {}, &error)) text = GetLangStr(2003);
    }
    // Last resort when English.lang fails to load or lacks the text.
    if (Missing(text)) text = "Ombrix could not start and will close.";
    return text;
}

bool BuildOrReportStartFailure(const std::string& folder, const std::function<void()>& build) {
    try {
        build();
        return true;
    } catch (const std::exception& e) {
        // Nothing works without them: say so where the user looks.
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "unknown error\n");
    }
    ReportStartFailure(StartFailureText(folder));
    return false;
}

}  // namespace ombrix::ui
