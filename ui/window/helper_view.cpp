/*
 * Draws the helper's view and passes its buttons on to the model. The widgets are built once;
 * after that a change in the model calls the observer, which derives new content and has it
 * rendered, coloured and fitted to the screen. The summary and error texts measure their own
 * height for a given width and cache it, and the fitting lowers their line limits until the view
 * has room. The translator swaps Mac source texts for Linux ones before the locale looks them up.
 */
#include "ui/window/helper_view.h"

#include "platform/agent_service.h"
#include "ui/linux_wording.h"
#include "ui/window/input_guard.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBoxLayout>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine {
namespace {

// Uses the one context LinuxWordingTranslator answers for. Without a translation Qt returns the
// key, which is the English text.
QString localized(const char* key) { return QCoreApplication::translate("HelperView", key); }

QString verbatim(const std::string& text) { return QString::fromStdString(text); }

// The platform's named colours, in their light and dark variants.
struct NamedColours {
    QColor orange, green, red;
};

// Lightness runs from 0 to 255, so a window colour at 30 counts as dark and one at 240 as light.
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
    // With an 11 point body font, the heading's 17 gives 11 * 17 / 13, about 14.4 points, and a
    // caption's 10 gives about 8.5. The body font has to be sized in points for this.
    font.setPointSizeF(body.pointSizeF() * points / 13.0);
    font.setWeight(weight);
    return font;
}

QLabel* wrappingLabel(QWidget* parent, const char* name) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    // Keeps Qt from guessing at rich text, so a text with angle brackets shows as written.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace

// A filled circle, 10 by 10, four below the top of its row.
class StatusDot : public QWidget {
public:
    // The height of 14 is the 4 left free above plus the circle's 10, which puts the dot level
    // with the title beside it.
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

// Text shown as it came (the summary, an error). A word too long for a line is wrapped inside
// rather than cut off at the edge; the text can be selected and copied; past `maximumLines` it
// scrolls instead of growing.
class VerbatimText : public QTextEdit {
public:
    VerbatimText(QWidget* parent, const char* name) : QTextEdit(parent) {
        setObjectName(name);
        setReadOnly(true);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Focus comes by click alone, so Tab goes from button to button without stopping at the
        // texts.
        setFocusPolicy(Qt::ClickFocus);
        setTabChangesFocus(true);
        setFrameShape(QFrame::NoFrame);
        setLineWrapMode(QTextEdit::WidgetWidth);
        // Breaks at a word boundary where it can and inside the word where it cannot, as with a
        // long path in an error.
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        document()->setDocumentMargin(0);
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        // Tells layouts that the height depends on the width, in step with the hasHeightForWidth
        // override below.
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setText(const QString& text) {
        // A render follows any published change, most of which leave this text alone. Setting it
        // again would drop the user's selection and scroll position.
        if (text == toPlainText()) return;
        setPlainText(text);
        remeasure();
    }
    QString text() const { return toPlainText(); }

    // 0: as many lines as the text needs.
    void setMaximumLines(int lines) {
        if (lines == maximumLines_) return;
        maximumLines_ = lines;
        remeasure();
    }

    void setTextColour(const QColor& colour) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Text, colour);
        // The base colour is what a text edit paints behind its text; transparent, it lets the
        // window show through.
        palette.setColor(QPalette::Base, Qt::transparent);
        setPalette(palette);
    }

    bool hasHeightForWidth() const override { return true; }

    int heightForWidth(int width) const override {
        // Layouts ask for the same width many times over, so the last answer is kept. The key is
        // the width alone: whatever else changes the height has to go through remeasure.
        if (width != measuredWidth_) {
            measuredWidth_ = width;
            measuredHeight_ = measure(width);
        }
        return measuredHeight_;
    }

    QSize sizeHint() const override {
        int width = std::max(this->width(), 1);
        return {width, heightForWidth(width)};
    }
    // A minimum width of 0 keeps a long text from widening the window, while the height is still
    // claimed in full.
    QSize minimumSizeHint() const override { return {0, heightForWidth(std::max(width(), 1))}; }

protected:
    void changeEvent(QEvent* event) override {
        QTextEdit::changeEvent(event);
        // The cached height belongs to the old font. The base class goes first so that the
        // document has the new font before the next measurement.
        if (event->type() == QEvent::FontChange) remeasure();
    }

private:
    void remeasure() {
        // No real width is -1, so the next request measures afresh, and updateGeometry makes the
        // parent layout ask.
        measuredWidth_ = -1;
        updateGeometry();
    }

    // Laid out apart from the shown document, whose width follows the widget's current one.
    int measure(int width) const {
        int frame = 2 * frameWidth();
        QTextDocument text;
        // Font, wrapping and margin have to match the shown document, or the lines would break
        // elsewhere and the height would be wrong.
        text.setDefaultFont(document()->defaultFont());
        text.setDefaultTextOption(document()->defaultTextOption());
        text.setDocumentMargin(document()->documentMargin());
        text.setPlainText(toPlainText());
        text.setTextWidth(std::max(width - frame, 1));
        // Asking for the size lays the document out, so the lines counted below exist.
        qreal height = text.size().height();
        if (maximumLines_ > 0) {
            int lines = 0;
            for (QTextBlock block = text.begin(); block.isValid(); block = block.next()) {
                QTextLayout* layout = block.layout();
                qreal top = text.documentLayout()->blockBoundingRect(block).top();
                for (int line = 0; line < layout->lineCount(); ++line) {
                    if (++lines > maximumLines_) return static_cast<int>(std::ceil(top + layout->lineAt(line).y())) + frame;
                }
            }
        }
        // Rounded up, since a height cut to whole pixels could clip the last line or bring up the
        // scroll bar.
        return static_cast<int>(std::ceil(height)) + frame;
    }

    int maximumLines_ = 0;
    mutable int measuredWidth_ = -1;
    mutable int measuredHeight_ = 0;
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

LinuxWordingTranslator::LinuxWordingTranslator(QTranslator* locale, QObject* parent) : QTranslator(parent), locale_(locale) {
    // Makes this translator the owner, so the locale's translator is deleted along with it. A null
    // locale means there are no translations to consult.
    if (locale_ != nullptr) locale_->setParent(this);
}

QString LinuxWordingTranslator::translate(const char* context, const char* sourceText, const char* disambiguation,
                                          int n) const {
    std::optional<std::string_view> counterpart;
    if (context != nullptr && sourceText != nullptr && std::string_view(context) == "HelperView") {
        counterpart = linuxCounterpart(sourceText);
    }
    // Other contexts and texts without a counterpart go to the locale unchanged. A null string
    // tells Qt to try the next translator and in the end to use the source text.
    if (!counterpart) return locale_ != nullptr ? locale_->translate(context, sourceText, disambiguation, n) : QString();
    // The lookup below needs a terminated C string, which a string_view does not promise.
    std::string key(*counterpart);
    if (locale_ != nullptr) {
        QString translated = locale_->translate(context, key.c_str(), disambiguation, n);
        if (!translated.isEmpty()) return translated;
    }
    // When the locale lacks the Linux text, its English form is shown rather than a translation of
    // the Mac text, which would name the wrong feature.
    return QString::fromStdString(key);
}

HelperViewState viewStateOf(const HelperModel& model) {
    // The values fill the struct by position. The two booleans at the end would swap without a
    // compiler error if the fields changed order.
    return {model.status(), model.summary(), model.lastError(), model.isOutsideApplications(),
            model.halvorineURL().has_value()};
}

HelperView::HelperView(std::shared_ptr<HelperModel> model, QWidget* parent) : QWidget(parent), model_(std::move(model)) {
    setObjectName("helperView");
    build();
    if (model_) {
        // Set after build, because render writes to the widgets. The direct call that follows
        // shows the state the model already had, for which no callback will come.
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
    // Asks for more pixels on a dense screen so the icon stays sharp; the scaled contents bring it
    // back to 56 by 56.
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
    // The stretch gives the texts all the width the dot leaves, which the detail needs to wrap
    // well.
    box->addLayout(texts, 1);
    root->addWidget(statusBox_);

    summary_ = new VerbatimText(this, "summary");
    summary_->setFont(styledFont(body, 12));
    root->addWidget(summary_);

    error_ = new VerbatimText(this, "error");
    error_->setFont(styledFont(body, 10));
    root->addWidget(error_);

    statement_ = wrappingLabel(this, "statement");
    statement_->setFont(styledFont(body, 10));
    statement_->setText(localized(view_text::statement));
    root->addWidget(statement_);

    auto* buttons = new QHBoxLayout;
    openHalvorine_ = new QPushButton(localized(view_text::openHalvorine), this);
    openHalvorine_->setObjectName("openHalvorine");
    // An auto-default button could take the default role when it gets the focus. Here that role is
    // left to render.
    openHalvorine_->setAutoDefault(false);
    connect(openHalvorine_, &QPushButton::clicked, this, [this] {
        runDroppingInputMeanwhile([this] {
            if (model_) model_->openMainApplication();
        });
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
    // Stored first because applyColours below reads the dot from it, and later clicks and key
    // presses read the action.
    content_ = content;
    statusTitle_->setText(verbatim(content.title));
    statusDetail_->setText(verbatim(content.detail));
    summary_->setText(content.summary ? verbatim(*content.summary) : QString());
    // A hidden widget takes no room in the layout, so an absent summary leaves no gap.
    summary_->setVisible(content.summary.has_value());
    error_->setText(content.error ? verbatim(*content.error) : QString());
    error_->setVisible(content.error.has_value());
    openHalvorine_->setVisible(content.showsOpenHalvorine);
    action_->setText(localized(actionButtonTitle(content.action)));
    action_->setVisible(content.action != ActionButton::none);
    action_->setDefault(content.actionIsDefault);
    // Follows the default flag, so Return turns the helper on but does not turn it off: the "Turn
    // Off" button is not a default one.
    returnKey_->setEnabled(content.actionIsDefault);
    enterKey_->setEnabled(content.actionIsDefault);
    applyColours();
    // Comes last, as the height depends on the texts and on which widgets are visible.
    fitHeight();
}

// The width is fixed; the height is whatever the texts need, the error taking at most a few
// lines. Only a screen too small for that takes lines from the error and the summary as well.
void HelperView::fitHeight() {
    // Undoes limits that an earlier render may have lowered; the new texts may fit without them.
    summary_->setMaximumLines(0);
    error_->setMaximumLines(errorLines);
    int height = neededHeight();
    int room = roomOnScreen();
    // If errorLines were 4, the passes would try 3, 2 and 1 lines and stop at the first height
    // that fits. One line is the least, even when the view is still too tall.
    for (int lines = errorLines; height > room && lines > 1; --lines) {
        summary_->setMaximumLines(lines - 1);
        error_->setMaximumLines(lines - 1);
        height = neededHeight();
    }
    setFixedSize(width, height);
}

int HelperView::neededHeight() {
    // The root reads the status box's height from what the box's own layout last worked out,
    // which new texts leave stale until that layout runs again; it runs first.
    if (QLayout* box = statusBox_->layout()) box->activate();
    QLayout* root = layout();
    return root->hasHeightForWidth() ? root->totalHeightForWidth(width) : root->totalSizeHint().height();
}

int HelperView::roomOnScreen() const {
    const QWidget* top = window();
    QScreen* screen = top->screen();
    // Without a screen to measure there is no limit, and the loop in fitHeight does not run.
    if (screen == nullptr) return INT_MAX;
    // The title bar and borders, once the window has them, take their share.
    int frame = std::max(top->frameGeometry().height() - top->height(), 0);
    // A frame of 430 around a window of 400 takes 30, so a screen with 1040 free leaves 1010. At
    // least 1 is returned, however small the screen.
    return std::max(screen->availableGeometry().height() - frame, 1);
}

void HelperView::applyColours() {
    // Starts from the application's palette, because an earlier call has already overwritten the
    // text colour in the labels' own.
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
    for (QLabel* label : {subheading_, statusDetail_, statement_}) setTextColour(label, secondary);
    summary_->setTextColour(secondary);
    error_->setTextColour(named.red);
}

void HelperView::changeEvent(QEvent* event) {
    // The widgets carry colours set by hand, which would stay as they were when the desktop
    // switches between light and dark.
    if (event->type() == QEvent::ApplicationPaletteChange) applyColours();
    QWidget::changeEvent(event);
}

void HelperView::performAction() {
    // The action is passed by value: turning on or off publishes, which renders and replaces
    // content_ while act is still running.
    runDroppingInputMeanwhile([this] { act(content_.action); });
}

void HelperView::act(ActionButton action) {
    switch (action) {
    case ActionButton::turnOn:
        if (model_) model_->turnOn();
        break;
    case ActionButton::turnOff:
        if (model_) model_->turnOff();
        break;
    case ActionButton::openLoginItems:
        // Changes nothing in the model. The new status shows once the user comes back, when the
        // application becomes active and it is read again.
        openSystemSettingsLoginItems();
        break;
    case ActionButton::none:
        break;
    }
}

void HelperView::pressDefaultAction() {
    // isHidden asks about the button itself, whereas isVisible would also depend on its parents.
    // The click takes the same path as the mouse, through performAction.
    if (content_.actionIsDefault && !action_->isHidden()) action_->click();
}

}  // namespace halvorine
