#include "notification/form1.h"

#include "notification/connections.h"
#include "notification/status.h"
#include "platform/settings.h"
#include "switchboard/sb.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace notification {

namespace {

// A slot's pane: its title over its log.
class PaneFrame : public QWidget
{
public:
    explicit PaneFrame(QWidget *parent)
        : QWidget(parent)
        , title(new QLabel(this))
        , log(new QPlainTextEdit(this))
    {
        QFont bold = title->font();
        bold.setBold(true);
        title->setFont(bold);
        title->setContentsMargins(2, 0, 2, 0);
    }

    void setTitle(const QString &text)
    {
        m_title = text;
        title->setToolTip(text);
        elide();
    }
    const QString &titleText() const { return m_title; }

    QLabel *const title;
    QPlainTextEdit *const log;

protected:
    void resizeEvent(QResizeEvent *) override
    {
        const int titleHeight = title->sizeHint().height();
        title->setGeometry(0, 0, width(), titleHeight);
        log->setGeometry(0, titleHeight, width(), height() - titleHeight);
        elide();
    }

private:
    // A long address ends in "…" rather than widening the pane; the tooltip has it whole.
    void elide()
    {
        const int room = std::max(0, title->width() - 4);
        title->setText(title->fontMetrics().elidedText(m_title, Qt::ElideRight, room));
    }

    QString m_title;
};

} // namespace

// The panes in rows of three: slot i in column (i - 1) mod 3 and row (i - 1) div 3, a hidden
// pane keeping its place. Every row has the height of one pane; the three columns share the
// width the scroll area gives.
class PaneGrid : public QWidget
{
public:
    explicit PaneGrid(QSize paneSize)
        : m_paneSize(paneSize)
    {}

    void place(int slot, PaneFrame *pane)
    {
        while (m_panes.size() <= slot)
            m_panes.append(nullptr);
        m_panes[slot] = pane;
        m_rows = std::max(m_rows, (slot - 1) / 3 + 1);
        setMinimumSize(3 * Form1::PaneMinimumWidth, m_rows * m_paneSize.height());
        updateGeometry();
        layOut(slot);
    }

    PaneFrame *pane(int slot) const { return m_panes.value(slot); }

    QSize paneSize() const { return m_paneSize; }

    QSize sizeHint() const override
    {
        return {3 * m_paneSize.width(), m_rows * m_paneSize.height()};
    }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        for (int slot = 1; slot < m_panes.size(); ++slot)
            layOut(slot);
    }

private:
    void layOut(int slot)
    {
        PaneFrame *pane = m_panes.at(slot);
        if (!pane)
            return;
        const int column = (slot - 1) % 3;
        const int row = (slot - 1) / 3;
        // Column edges at thirds of the width, so the three together fill it exactly.
        const int left = column * width() / 3;
        const int right = (column + 1) * width() / 3;
        pane->setGeometry(left, row * m_paneSize.height(), right - left, m_paneSize.height());
    }

    const QSize m_paneSize;
    QList<PaneFrame *> m_panes;
    int m_rows = 0;
};

namespace {

// The scroll area asks for room for the opening rows at the panes' own size.
class PaneArea : public QScrollArea
{
public:
    QSize sizeHint() const override
    {
        const auto *grid = static_cast<const PaneGrid *>(widget());
        const int frame = 2 * frameWidth();
        return {3 * grid->paneSize().width() + verticalScrollBar()->sizeHint().width() + frame,
                Form1::OpeningRows * grid->paneSize().height() + frame};
    }
};

// The size a pane asks for: PaneColumns characters of its font by PaneLines lines, with its
// title, frame and scroll bars.
QSize paneSize(const PaneFrame &sample)
{
    const QPlainTextEdit &log = *sample.log;
    const QFontMetrics metrics = log.fontMetrics();
    const int frame = 2 * log.frameWidth() + 2 * int(log.document()->documentMargin());
    const int width = Form1::PaneColumns * metrics.averageCharWidth() + frame
                      + log.verticalScrollBar()->sizeHint().width();
    const int height = sample.title->sizeHint().height() + Form1::PaneLines * metrics.lineSpacing()
                       + frame + log.horizontalScrollBar()->sizeHint().height();
    return {width, height};
}

} // namespace

Form1::Form1(NotificationServer &server, const QString &displayName, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_server(server)
{
    setWindowTitle(displayName);

    m_paneArea = new PaneArea;
    m_paneArea->setFrameShape(QFrame::NoFrame);
    m_paneArea->setWidgetResizable(true);
    m_paneArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_paneArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    {
        const PaneFrame sample(nullptr);
        m_paneGrid = new PaneGrid(paneSize(sample));
    }
    m_paneArea->setWidget(m_paneGrid);

    m_status = new QLabel;

    m_label = new QLabel(u"Users are managed in the user database (Admin). "
                         "Clients must be set to connect to this server."_s);
    m_label->setWordWrap(true);

    m_showadmin = new QPushButton(u"Admin"_s);
    m_showadmin->setFixedSize(AdminWidth, AdminHeight);
    connect(m_showadmin, &QPushButton::clicked, this, &Form1::adminRequested);

    auto *bottom = new QHBoxLayout;
    bottom->addWidget(m_label, 1);
    bottom->addWidget(m_showadmin, 0, Qt::AlignRight | Qt::AlignVCenter);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, Margin, Margin);
    layout->addWidget(m_paneArea, 1);
    m_status->setContentsMargins(Margin, 0, 0, 0);
    layout->addWidget(m_status);
    bottom->setContentsMargins(Margin, 0, 0, 0);
    layout->addLayout(bottom);

    for (int i = 1; i < server.slotCount(); ++i)
        makePane(i);

    // The size the layout asks for, within the screen's room for windows.
    QSize opening = sizeHint();
    if (const QScreen *screen = this->screen())
        opening = opening.boundedTo(screen->availableSize());
    resize(opening);

    connect(&server, &NotificationServer::paneMade, this, &Form1::makePane);
    connect(&server, &NotificationServer::tagChanged, this, &Form1::retitle);
    // Every change of the counts but a few is followed by a log line or a session coming or
    // going; the timer catches the rest (a connection that dropped before the sweep).
    connect(&server, &NotificationServer::logAppended, this, &Form1::scheduleStatus);
    connect(&server, &NotificationServer::paneVisibilityChanged, this, &Form1::scheduleStatus);
    connect(&server, &NotificationServer::switchboardsChanged, this, &Form1::scheduleStatus);
    auto *statusTimer = new QTimer(this);
    statusTimer->setInterval(StatusRefreshMs);
    connect(statusTimer, &QTimer::timeout, this, &Form1::refreshStatus);
    statusTimer->start();
    refreshStatus();
    connect(&server, &NotificationServer::paneCleared, this,
            [this](int slot) { Log(slot)->clear(); });
    connect(&server, &NotificationServer::paneVisibilityChanged, this,
            [this](int slot, bool visible) { pane(slot)->setVisible(visible); });
    // A new session's window takes the next place; when one ends, the later ones close up.
    connect(&server, &NotificationServer::switchboardsChanged, this, &Form1::refreshchatlocations);
    connect(&server, &NotificationServer::logAppended, this, [this](int slot, const QString &line) {
        QPlainTextEdit *log = Log(slot);
        log->appendPlainText(line);
        log->moveCursor(QTextCursor::End);
        // Newest line in view, read from its start.
        log->horizontalScrollBar()->setValue(0);
    });
}

QPlainTextEdit *Form1::Log(int slot) const
{
    const PaneFrame *frame = m_paneGrid->pane(slot);
    return frame ? frame->log : nullptr;
}

QWidget *Form1::pane(int slot) const
{
    return m_paneGrid->pane(slot);
}

QString Form1::paneTitle(int slot) const
{
    const PaneFrame *frame = m_paneGrid->pane(slot);
    return frame ? frame->titleText() : QString();
}

void Form1::makePane(int slot)
{
    auto *frame = new PaneFrame(m_paneGrid);
    QPlainTextEdit *log = frame->log;
    log->setReadOnly(true);
    log->setLineWrapMode(QPlainTextEdit::NoWrap);
    log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    log->setMaximumBlockCount(m_server.services().settings.logPaneLines);
    for (const QString &line : std::as_const(m_server.slot(slot).Log.lines))
        log->appendPlainText(line);
    m_paneGrid->place(slot, frame);
    retitle(slot);
    frame->setVisible(m_server.slot(slot).Log.visible);
}

void Form1::retitle(int slot)
{
    auto *frame = m_paneGrid->pane(slot);
    if (!frame)
        return;
    const QString &tag = m_server.slot(slot).Tag;
    const QString connection = u"Connection %1"_s.arg(slot);
    if (tag.isEmpty())
        frame->setTitle(connection);
    else if (tag != "LOGOFF"_L1 && tag != "CLOSED"_L1)
        frame->setTitle(connection + u" \u00b7 "_s + tag);
    // While logging off and once closed, the pane still says whose it was.
}

void Form1::refreshStatus()
{
    m_statusScheduled = false;
    m_status->setText(Status::of(m_server).text());
}

void Form1::scheduleStatus()
{
    // Once after a burst of lines, not once per line.
    if (m_statusScheduled)
        return;
    m_statusScheduled = true;
    QTimer::singleShot(0, this, &Form1::refreshStatus);
}

void Form1::refreshchatlocations()
{
    // Rows of three just below this window, in the order of `switchboards`; they go and come
    // back with this window when it is minimised and restored. The step from one place to the
    // next is a session window's opening size with its frame, whatever size the operator has
    // since given one of them.
    m_placementScheduled = false;
    const QRect main = frameGeometry();
    const QSize mainFrame = main.size() - size();
    const bool shown = !isMinimized();
    const QList<switchboard::sb *> &sessions = m_server.switchboards;
    for (qsizetype k = 0; k < sessions.size(); ++k) {
        QWidget *window = sessions.at(k)->window();
        if (!window)
            continue;
        window->removeEventFilter(this);
        window->installEventFilter(this);
        window->setVisible(shown);
        // Until the window manager has framed the window, its frame is taken to be like this
        // window's; the windows are placed again once it is known.
        QSize frame = window->frameGeometry().size() - window->size();
        if (frame.isNull())
            frame = mainFrame;
        const QSize step = sessions.at(k)->openingSize() + frame;
        window->move(main.left() + int(k % 3) * step.width(),
                     main.top() + main.height() + int(k / 3) * step.height());
        window->setProperty("msnpdFrame", frame);
    }
}

void Form1::schedulePlacement()
{
    if (m_placementScheduled)
        return;
    m_placementScheduled = true;
    QTimer::singleShot(0, this, &Form1::refreshchatlocations);
}

bool Form1::eventFilter(QObject *watched, QEvent *event)
{
    // A session window's frame becomes known after it is shown (or changes with the window
    // manager): place the windows again. Only a change of frame does it, never a move, so
    // a window manager that keeps a window elsewhere is not fought.
    const QEvent::Type type = event->type();
    if (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show) {
        auto *window = static_cast<QWidget *>(watched);
        const QSize frame = window->frameGeometry().size() - window->size();
        if (!frame.isNull() && frame != window->property("msnpdFrame").toSize())
            schedulePlacement();
    }
    return QWidget::eventFilter(watched, event);
}

void Form1::closeEvent(QCloseEvent *event)
{
    // The request is never refused; the server tells everyone and the process ends.
    event->ignore();
    m_server.shutdown();
}

void Form1::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    refreshchatlocations();
}

void Form1::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    refreshchatlocations();
}

void Form1::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        refreshchatlocations();
}

} // namespace notification
