// Texts, fonts and the language-change notice for every window.
#pragma once

#include <QString>
#include <cstdint>

class QWidget;

namespace ombrix::ui {

// The language text of id, as the loaded language file holds it.
QString Tr(std::int32_t id);
// Tr with "%s"/"%d" placeholders replaced in order by args.
QString TrFormat(std::int32_t id, std::initializer_list<QString> args);

// The language's interface font on w and every child that does not keep its
// own (a child whose "hint" property is "FIXEDFONT" keeps its face).
void ApplyLanguageFont(QWidget* w);

// A new language file was loaded: every window hears it as Qt's LanguageChange
// event (sent to each window without a parent, which passes it on to its
// children) and re-captions itself in changeEvent.
void AnnounceLanguageChange();

}  // namespace ombrix::ui
