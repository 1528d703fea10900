#include "ui/window/helper_view.h"

#include "platform/agent_service.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>

namespace halvorine {
namespace {

QString localized(const char* key) { return QCoreApplication::translate("HelperView", key); }

QString verbatim(const std::string& text) { return QString::fromStdString(text); }

// The platform's named colours, in their light and dark variants.
struct NamedColours {
    QColor orange, green, red;
};

bool isDarkPalette(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

NamedColours namedColours(const QPalette& palette) {
    if (isDarkPalette(palette)) return {QColor(255, 159, 10), QColor(48, 209, 88), QColor(255, 69, 58)};
    return {QColor(255, 149, 0), QColor(52, 199, 89), QColor(255, 59, 48)};
}

// Secondary and quaternary text styles: the palette's text colour, partly transparent, so they
// follow a dark theme.
QColor textStyle(const QPalette& palette, double alpha) {
    QColor colour = palette.color(QPalette::WindowText);
    colour.setAlphaF(static_cast<float>(alpha));
    return colour;
}

void setTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// Sizes relative to the desktop's body font, in the proportions of the platform's text styles
// (body 13, title 2 17, callout 12, caption 10).
QFont styledFont(const QFont& body, double points, QFont::Weight weight = QFont::Normal) {
    QFont font = body;
    font.setPointSizeF(body.pointSizeF() * points / 13.0);
    font.setWeight(weight);
    return font;
}

QLabel* wrappingLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

// A filled circle, 10 by 10, four below the top of its row.
class StatusDot : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(10, 14); }

    void setColour(const QColor& colour) {
        colour_ = colour;
        update();
    }
    const QColor& colour() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(QRectF(0, 4, 10, 10));
    }

private:
    QColor colour_;
};

namespace {

// The status box's background: the quaternary style at half opacity, corners of radius 10.
class RoundedBox : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(textStyle(palette(), 0.1 * 0.5));
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        painter.drawPath(path);
    }
};

}  // namespace

HelperViewState viewStateOf(const HelperModel& model) {
    return {model.status(), model.summary(), model.lastError(), model.isOutsideApplications(),
            model.halvorineURL().has_value()};
}

HelperView::HelperView(std::shared_ptr<HelperModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model)) {
    setObjectName("helperView");
    build();
    if (model_) {
        model_->setObserver([this] { render(helperViewContent(viewStateOf(*model_))); });
        render(helperViewContent(viewStateOf(*model_)));
    }
}

void HelperView::build() {
    const QFont body = QApplication::font();

    auto* root = new QVBoxLayout(this);
    root->setSpacing(16);
    root->setContentsMargins(20, 20, 20, 20);

    // Header: the bundle's icon, the heading and what the helper is for.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    icon_->setFixedSize(56, 56);
    icon_->setScaledContents(true);
    icon_->setPixmap(QApplication::windowIcon().pixmap(QSize(56, 56) * devicePixelRatioF()));
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* headings = new QVBoxLayout;
    headings->setSpacing(2);
    heading_ = new QLabel(localized(view_text::heading), this);
    heading_->setObjectName("heading");
    heading_->setFont(styledFont(body, 17, QFont::DemiBold));
    subheading_ = new QLabel(localized(view_text::subheading), this);
    subheading_->setObjectName("subheading");
    headings->addWidget(heading_);
    headings->addWidget(subheading_);
    header->addLayout(headings);
    header->addStretch();
    root->addLayout(header);

    // Status box: dot, title and detail.
    statusBox_ = new RoundedBox(this);
    statusBox_->setObjectName("statusBox");
    auto* box = new QHBoxLayout(statusBox_);
    box->setContentsMargins(12, 12, 12, 12);
    box->setSpacing(10);
    dot_ = new StatusDot(statusBox_);
    dot_->setObjectName("dot");
    box->addWidget(dot_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    statusTitle_ = new QLabel(statusBox_);
    statusTitle_->setObjectName("statusTitle");
    statusTitle_->setTextFormat(Qt::PlainText);
    statusTitle_->setFont(styledFont(body, 13, QFont::DemiBold));
    statusDetail_ = wrappingLabel(statusBox_, "statusDetail");
    texts->addWidget(statusTitle_);
    texts->addWidget(statusDetail_);
    box->addLayout(texts, 1);
    root->addWidget(statusBox_);

    summary_ = wrappingLabel(this, "summary");
    summary_->setFont(styledFont(body, 12));
    root->addWidget(summary_);

    error_ = wrappingLabel(this, "error");
    error_->setFont(styledFont(body, 10));
    root->addWidget(error_);

    statement_ = wrappingLabel(this, "statement");
    statement_->setFont(styledFont(body, 10));
    statement_->setText(localized(view_text::statement));
    root->addWidget(statement_);

    auto* buttons = new QHBoxLayout;
    openHalvorine_ = new QPushButton(localized(view_text::openHalvorine), this);
    openHalvorine_->setObjectName("openHalvorine");
    openHalvorine_->setAutoDefault(false);
    connect(openHalvorine_, &QPushButton::clicked, this, [this] {
        if (model_) model_->openMainApplication();
    });
    action_ = new QPushButton(this);
    action_->setObjectName("action");
    action_->setAutoDefault(false);
    connect(action_, &QPushButton::clicked, this, [this] { performAction(); });
    buttons->addWidget(openHalvorine_);
    buttons->addStretch();
    buttons->addWidget(action_);
    root->addLayout(buttons);

    // Return (and the keypad's Enter) press the default button, wherever the focus is.
    returnKey_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
    enterKey_ = new QShortcut(QKeySequence(Qt::Key_Enter), this);
    for (QShortcut* key : {returnKey_, enterKey_}) {
        key->setContext(Qt::WindowShortcut);
        connect(key, &QShortcut::activated, this, [this] { pressDefaultAction(); });
    }
    applyColours();
}

void HelperView::render(const HelperViewContent& content) {
    content_ = content;
    statusTitle_->setText(verbatim(content.title));
    statusDetail_->setText(verbatim(content.detail));
    summary_->setText(content.summary ? verbatim(*content.summary) : QString());
    summary_->setVisible(content.summary.has_value());
    error_->setText(content.error ? verbatim(*content.error) : QString());
    error_->setVisible(content.error.has_value());
    openHalvorine_->setVisible(content.showsOpenHalvorine);
    action_->setText(localized(actionButtonTitle(content.action)));
    action_->setVisible(content.action != ActionButton::none);
    action_->setDefault(content.actionIsDefault);
    returnKey_->setEnabled(content.actionIsDefault);
    enterKey_->setEnabled(content.actionIsDefault);
    applyColours();

    // The width is fixed; the height is whatever the wrapped texts need.
    QLayout* root = layout();
    int height = root->hasHeightForWidth() ? root->totalHeightForWidth(width) : root->totalSizeHint().height();
    setFixedSize(width, height);
}

void HelperView::applyColours() {
    const QPalette& palette = QApplication::palette();
    NamedColours named = namedColours(palette);
    QColor secondary = textStyle(palette, 0.5);
    switch (content_.dot) {
    case DotColour::orange:
        dot_->setColour(named.orange);
        break;
    case DotColour::green:
        dot_->setColour(named.green);
        break;
    case DotColour::secondary:
        dot_->setColour(secondary);
        break;
    }
    for (QLabel* label : {subheading_, statusDetail_, summary_, statement_}) setTextColour(label, secondary);
    setTextColour(error_, named.red);
}

void HelperView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange) applyColours();
    QWidget::changeEvent(event);
}

void HelperView::performAction() {
    switch (content_.action) {
    case ActionButton::turnOn:
        if (model_) model_->turnOn();
        break;
    case ActionButton::turnOff:
        if (model_) model_->turnOff();
        break;
    case ActionButton::openLoginItems:
        openSystemSettingsLoginItems();
        break;
    case ActionButton::none:
        break;
    }
}

void HelperView::pressDefaultAction() {
    if (content_.actionIsDefault && !action_->isHidden()) action_->click();
}

}  // namespace halvorine
