#include "notification/form1.h"

#include "notification/connections.h"
#include "notification/status.h"
#include "platform/settings.h"
#include "switchboard/sb.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace notification {

Form1::Form1(NotificationServer &server, const QString &displayName, QWidget *parent)
    : QWidget(parent,
              Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                      | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint)
    , m_server(server)
{
    setWindowTitle(displayName);
    setFixedSize(Width, Height);

    m_paneArea = new QScrollArea(this);
    m_paneArea->setGeometry(0, 0, Width, PaneAreaHeight);
    m_paneArea->setFrameShape(QFrame::NoFrame);
    m_paneArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_paneArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_paneGrid = new QWidget;
    m_paneGrid->resize(3 * PaneWidth, 0);
    m_paneArea->setWidget(m_paneGrid);

    m_status = new QLabel(this);
    m_status->setGeometry(8, PaneAreaHeight + 2, Width - 16, 18);

    m_showadmin = new QPushButton(u"Admin"_s, this);
    m_showadmin->setGeometry(413, 302, 100, 25); // 6195, 4530 twips; 1500 x 375
    connect(m_showadmin, &QPushButton::clicked, this, &Form1::adminRequested);

    m_label = new QLabel(u"Users are managed in the user database (Admin). "
                         "Clients must be set to connect to this server."_s,
                         this);
    m_label->setWordWrap(true);
    m_label->setGeometry(8, 298, 396, 36);

    m_panes.append(nullptr);
    for (int i = 1; i < server.slotCount(); ++i)
        makePane(i);

    connect(&server, &NotificationServer::paneMade, this, &Form1::makePane);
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
            [this](int slot) { m_panes.at(slot)->clear(); });
    connect(&server, &NotificationServer::paneVisibilityChanged, this,
            [this](int slot, bool visible) { m_panes.at(slot)->setVisible(visible); });
    // A new session's window takes the next place; when one ends, the later ones close up.
    connect(&server, &NotificationServer::switchboardsChanged, this, &Form1::refreshchatlocations);
    connect(&server, &NotificationServer::logAppended, this, [this](int slot, const QString &line) {
        QPlainTextEdit *pane = m_panes.at(slot);
        pane->appendPlainText(line);
        pane->moveCursor(QTextCursor::End);
        // Newest line in view, read from its start.
        pane->horizontalScrollBar()->setValue(0);
    });
}

void Form1::makePane(int slot)
{
    while (m_panes.size() <= slot)
        m_panes.append(nullptr);
    auto *pane = new QPlainTextEdit(m_paneGrid);
    pane->setReadOnly(true);
    pane->setLineWrapMode(QPlainTextEdit::NoWrap);
    pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane->setMaximumBlockCount(m_server.services().settings.logPaneLines);
    const int column = (slot - 1) % 3;
    const int row = (slot - 1) / 3;
    pane->setGeometry(column * PaneWidth, row * PaneHeight, PaneWidth, PaneHeight);
    for (const QString &line : std::as_const(m_server.slot(slot).Log.lines))
        pane->appendPlainText(line);
    pane->setVisible(m_server.slot(slot).Log.visible);
    m_panes[slot] = pane;
    m_paneGrid->resize(m_paneGrid->width(), std::max(m_paneGrid->height(), (row + 1) * PaneHeight));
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
    // back with this window when it is minimised and restored.
    const QRect main = frameGeometry();
    const bool shown = !isMinimized();
    const QList<switchboard::sb *> &sessions = m_server.switchboards;
    for (qsizetype k = 0; k < sessions.size(); ++k) {
        QWidget *window = sessions.at(k)->window();
        if (!window)
            continue;
        // Shown first: a window's frame is known only once it has been shown.
        window->setVisible(shown);
        const QSize size = window->frameGeometry().size();
        window->move(main.left() + int(k % 3) * size.width(),
                     main.top() + main.height() + int(k / 3) * size.height());
    }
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
