// The program's message boxes as Qt dialogs, titled and iconed as asked.
#pragma once

#include "helpers/AppHelpers.h"

namespace ombrix::ui {

class QtMessageBoxes : public IMessageBoxes {
public:
    QtMessageBoxes() = default;
    ~QtMessageBoxes() override;
    // From now on the program's boxes are these (the headless ones again at destruction).
    void Install();
    int Show(OwnerWindow owner, const std::string& text, const std::string& title,
             unsigned flags) override;

private:
    bool installed_ = false;
};

}  // namespace ombrix::ui
