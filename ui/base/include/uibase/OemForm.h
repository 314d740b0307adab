// Lets the OEM file change a window's named controls: Caption, Visible,
// Enabled, Left, Top, Width and Height of widgets and actions by object name.
#pragma once

#include <QPointer>
#include <map>
#include <memory>
#include <string>

#include "oem/OEMHelper.h"

class QObject;

namespace ombrix::ui {

class QtOemForm : public IOemForm {
public:
    QtOemForm(QObject* root, std::string className);
    ~QtOemForm() override;
    std::string ClassName() const override { return className_; }
    IOemComponent* FindComponent(const std::string& name) override;

private:
    QPointer<QObject> root_;
    std::string className_;
    std::map<std::string, std::unique_ptr<IOemComponent>> components_;
};

}  // namespace ombrix::ui
