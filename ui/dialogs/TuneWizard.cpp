/*
 * Runs a small wizard for choosing the recording and playback sound devices. The stacked widget
 * holds pages named "0" to "3" and "9", and the navigation here moves only between "2" (device
 * choice) and "9" (finish). Execute calls Prepare to turn the caller's device numbers into combo
 * positions and open page "2"; Next and Back switch pages, and on acceptance Chosen turns the
 * positions back into device numbers. Each combo starts with a default entry followed by the
 * device names passed to the constructor, so a position is the device number plus one, and -1
 * stands for the default.
 */
#include "uidialogs/TuneWizard.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "uibase/Pictures.h"
#include "uibase/UiText.h"

namespace ombrix::ui {

namespace {

// Adds an empty page to the book under the given name. Navigation looks pages up by this name.
QWidget* Page(QStackedWidget* book, const char* name) {
    auto* page = new QWidget(book);
    page->setObjectName(name);
    book->addWidget(page);
    return page;
}

QLabel* Label(QWidget* parent, const char* name, bool wrap = false) {
    auto* l = new QLabel(parent);
    l->setObjectName(name);
    // Plain text keeps the captions from being read as rich text.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(wrap);
    return l;
}

}  // namespace

// The device name lists are kept so that ApplyCaptions can rebuild both combos whenever the
// language changes.
TuneWizard::TuneWizard(QStringList waveIn, QStringList waveOut, QWidget* parent)
    : QDialog(parent), waveIn_(std::move(waveIn)), waveOut_(std::move(waveOut)) {
    setObjectName("frmTuneWizard");
    nbWizard_ = new QStackedWidget(this);
    nbWizard_->setObjectName("nbWizard");
    Page(nbWizard_, "0");
    Page(nbWizard_, "1");
    QWidget* p2 = Page(nbWizard_, "2");
    Page(nbWizard_, "3");
    QWidget* p9 = Page(nbWizard_, "9");

    heading_ = Label(p2, "lblP2_STR1");
    QFont big = heading_->font();
    big.setBold(true);
    heading_->setFont(big);
    micLabel_ = Label(p2, "lblP2_STR2");
    spkLabel_ = Label(p2, "lblP2_STR3");
    cmbWaveIn_ = new QComboBox(p2);
    cmbWaveIn_->setObjectName("cmbWaveIn");
    cmbWaveOut_ = new QComboBox(p2);
    cmbWaveOut_->setObjectName("cmbWaveOut");
    headset_ = new QCheckBox(p2);
    headset_->setObjectName("lblP2_STR4");
    headsetNote_ = Label(p2, "lblP2_STR5", true);
    soundProblem_ = Label(p2, "lblNoSoundDevice", true);
    // Hidden until SetSoundProblem receives non-empty text.
    soundProblem_->hide();
    auto* l2 = new QVBoxLayout(p2);
    l2->addWidget(heading_);
    l2->addWidget(soundProblem_);
    l2->addSpacing(8);
    l2->addWidget(micLabel_);
    l2->addWidget(cmbWaveIn_);
    l2->addWidget(spkLabel_);
    l2->addWidget(cmbWaveOut_);
    l2->addSpacing(8);
    l2->addWidget(headset_);
    l2->addWidget(headsetNote_);
    l2->addStretch(1);

    soundProblem_->setFont(big);
    done1_ = Label(p9, "lblP9_STR1");
    done1_->setFont(big);
    done2_ = Label(p9, "lblP9_STR2", true);
    done3_ = Label(p9, "lblP9_STR3", true);
    auto* l9 = new QVBoxLayout(p9);
    l9->addWidget(done1_);
    l9->addSpacing(8);
    l9->addWidget(done2_);
    l9->addWidget(done3_);
    l9->addStretch(1);

    btnBack_ = new QPushButton(this);
    btnBack_->setObjectName("btnBack");
    btnNext_ = new QPushButton(this);
    btnNext_->setObjectName("btnNext");
    btnNext_->setDefault(true);
    btnCancel_ = new QPushButton(this);
    btnCancel_->setObjectName("btnCancel");
    connect(btnBack_, &QPushButton::clicked, this, &TuneWizard::Back);
    connect(btnNext_, &QPushButton::clicked, this, &TuneWizard::Next);
    connect(btnCancel_, &QPushButton::clicked, this, &QDialog::reject);

    auto* side = new QLabel(this);
    side->setObjectName("imgSide");
    side->setPixmap(Pictures::Get("login_signin.bmp"));
    side->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    auto* body = new QHBoxLayout;
    body->addWidget(side);
    body->addWidget(nbWizard_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnBack_);
    buttons->addWidget(btnNext_);
    buttons->addSpacing(12);
    buttons->addWidget(btnCancel_);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(body, 1);
    layout->addLayout(buttons);
    setFixedSize(440, 277);

    // ApplyCaptions also fills both combos, so they already hold their entries when Prepare
    // selects positions.
    ApplyCaptions();
}

void TuneWizard::ApplyCaptions() {
    ApplyLanguageFont(this);
    setWindowTitle(Tr(1701));
    btnCancel_->setText(Tr(1016));
    btnBack_->setText(Tr(1018));
    // The Next caption depends on the current page and matches the texts that Next and Back set
    // when switching pages.
    btnNext_->setText(CurrentPage() == "9" ? Tr(1014) : Tr(1017));
    heading_->setText(Tr(1712));
    micLabel_->setText(Tr(1713));
    spkLabel_->setText(Tr(1714));
    headset_->setText(Tr(1715));
    headsetNote_->setText(Tr(1716));
    done1_->setText(Tr(1717));
    done2_->setText(Tr(1718));
    done3_->setText(Tr(1719));
    // The lists start with the default device; keep the selection.
    for (auto [box, names] : {std::pair{cmbWaveIn_, &waveIn_}, std::pair{cmbWaveOut_, &waveOut_}}) {
        // An empty combo reports -1, which is clamped to 0, the default entry. For example, a
        // selection at position 2 stays at 2 after the rebuild.
        const int keep = std::max(0, box->currentIndex());
        box->clear();
        box->addItem(Tr(1702));
        box->addItems(*names);
        box->setCurrentIndex(keep);
    }
}

void TuneWizard::SetSoundProblem(const QString& text) {
    soundProblem_->setText(text);
    soundProblem_->setVisible(!text.isEmpty());
}

int TuneWizard::PositionFor(std::int32_t device, int count) {
    // -1 taken as unsigned is never below the count: the default entry.
    if (static_cast<std::uint32_t>(device) >= static_cast<std::uint32_t>(count)) return 0;
    return device + 1;
}

void TuneWizard::Prepare(std::int32_t playback, std::int32_t record) {
    cmbWaveIn_->setCurrentIndex(PositionFor(record, static_cast<int>(waveIn_.size())));
    cmbWaveOut_->setCurrentIndex(PositionFor(playback, static_cast<int>(waveOut_.size())));
    // Pages are found by the object names given at construction.
    nbWizard_->setCurrentWidget(nbWizard_->findChild<QWidget*>("2"));
    btnBack_->setEnabled(false);
    btnNext_->setEnabled(true);
    btnNext_->setText(Tr(1017));
}

void TuneWizard::Chosen(std::int32_t& playback, std::int32_t& record) const {
    const int in = cmbWaveIn_->currentIndex();
    const int out = cmbWaveOut_->currentIndex();
    // Position 0 (default) or -1 (nothing selected) gives -1; otherwise the device is the position
    // minus one. For example, position 3 gives device 2.
    record = in <= 0 ? -1 : in - 1;
    playback = out <= 0 ? -1 : out - 1;
}

QString TuneWizard::CurrentPage() const {
    return nbWizard_->currentWidget() ? nbWizard_->currentWidget()->objectName() : QString();
}

void TuneWizard::Next() {
    // On the finish page Next accepts the dialog; on any other page it moves to the finish page.
    if (CurrentPage() == "9") {
        accept();
        return;
    }
    nbWizard_->setCurrentWidget(nbWizard_->findChild<QWidget*>("9"));
    btnBack_->setEnabled(true);
    btnNext_->setText(Tr(1014));
}

void TuneWizard::Back() {
    // Back does nothing unless the finish page is showing.
    if (CurrentPage() != "9") return;
    nbWizard_->setCurrentWidget(nbWizard_->findChild<QWidget*>("2"));
    btnBack_->setEnabled(false);
    btnNext_->setText(Tr(1017));
}

// playback and record are in-out values: they are read to preset the combos and overwritten only
// when the wizard is accepted, so Cancel leaves them unchanged.
bool TuneWizard::Execute(std::int32_t& playback, std::int32_t& record) {
    Prepare(playback, record);
    if (exec() != QDialog::Accepted) return false;
    Chosen(playback, record);
    return true;
}

void TuneWizard::changeEvent(QEvent* e) {
    QDialog::changeEvent(e);
    if (e->type() == QEvent::LanguageChange) ApplyCaptions();
}

}  // namespace ombrix::ui
