// ombrix-book-screenshots FOLDER: PNGs of the address book, editors, import and
// export wizard, search wizard and language editor (see BookTour.h).
#include <QApplication>
#include <cstdio>

#include "BookTour.h"
#include "lang/LangStrings.h"
#include "uibase/ReviewTheme.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ombrix::ui::ApplyReviewTheme();
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string bin = QCoreApplication::applicationDirPath().toStdString();
    ombrix::LoadLanguageFile(bin + "/English.lang", bin, {});
    return ombrix::ui::SaveBookScreenshots(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
}
