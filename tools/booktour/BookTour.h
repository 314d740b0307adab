// Screenshots of the address book, the contact and group editors, the import
// and export wizard, the user search wizard and the language editor, made on
// a demo address book of their own (a fresh User.dat and data server in a
// temporary folder), so the screenshot command can show them without a login.
#pragma once

#include <QString>

namespace ombrix::ui {

// Writes the PNGs into folder; false when one could not be written.
bool SaveBookScreenshots(const QString& folder);

}  // namespace ombrix::ui
