#pragma once

#include "ui/helper_model.h"

#include <QObject>
#include <QWidget>

#include <memory>

namespace halvorine {

class HelperView;

// Owns the model and the one helper window, and reacts to the application's life: the window
// opens when launching has finished, the status is re-read whenever the program becomes active
// again, and closing the window ends the program.
class HelperAppDelegate : public QObject {
public:
    explicit HelperAppDelegate(std::shared_ptr<HelperModel> model);
    ~HelperAppDelegate() override;

    void applicationDidFinishLaunching();
    void applicationDidBecomeActive();

    QWidget* window() const { return window_.get(); }
    HelperModel& model() const { return *model_; }

private:
    std::unique_ptr<QWidget> window_;
    std::shared_ptr<HelperModel> model_;
};

// The window as the delegate makes it: titled "Halvorine Helper", closable and minimizable,
// its size fixed to the view's, not deleted when closed.
std::unique_ptr<QWidget> makeHelperWindow(const std::shared_ptr<HelperModel>& model);

}  // namespace halvorine
