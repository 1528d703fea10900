#pragma once

#include "ui/helper_model.h"
#include "ui/helper_view_content.h"

#include <QTranslator>
#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;
class QShortcut;

namespace halvorine {

class StatusDot;
class VerbatimText;

// The view's fixed labels in Linux's words where the Mac's name a Mac feature. A locale's
// translation, when given, is asked first, for the Linux words themselves; a translation of the
// Mac words would still name the Mac's features.
class LinuxWordingTranslator : public QTranslator {
public:
    explicit LinuxWordingTranslator(QTranslator* locale = nullptr, QObject* parent = nullptr);

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
    bool isEmpty() const override { return false; }

private:
    QTranslator* locale_;
};

// The model's state as the view reads it.
HelperViewState viewStateOf(const HelperModel& model);

// The whole content of the helper window: fixed width, height following what it shows. It holds
// no state of its own and re-renders from the model on every change the model publishes.
class HelperView : public QWidget {
public:
    static constexpr int width = 480;
    // An error longer than this scrolls within its lines instead of growing the window.
    static constexpr int errorLines = 4;

    explicit HelperView(std::shared_ptr<HelperModel> model, QWidget* parent = nullptr);

    // Renders content directly; what the model drives, and what tests call per state.
    void render(const HelperViewContent& content);

    const HelperViewContent& content() const { return content_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void build();
    void fitHeight();
    int neededHeight();
    int roomOnScreen() const;
    void applyColours();
    void performAction();
    void act(ActionButton action);
    void pressDefaultAction();

    std::shared_ptr<HelperModel> model_;
    HelperViewContent content_;

    QLabel* icon_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* subheading_ = nullptr;
    StatusDot* dot_ = nullptr;
    QWidget* statusBox_ = nullptr;
    QLabel* statusTitle_ = nullptr;
    QLabel* statusDetail_ = nullptr;
    VerbatimText* summary_ = nullptr;
    VerbatimText* error_ = nullptr;
    QLabel* statement_ = nullptr;
    QPushButton* openHalvorine_ = nullptr;
    QPushButton* action_ = nullptr;
    QShortcut* returnKey_ = nullptr;
    QShortcut* enterKey_ = nullptr;
};

}  // namespace halvorine
