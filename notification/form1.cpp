#include "notification/form1.h"

#include "notification/connections.h"
#include "platform/settings.h"
#include "switchboard/sb.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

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

    m_showadmin = new QPushButton(u"Admin"_s, this);
    m_showadmin->setGeometry(413, 302, 100, 25); // 6195, 4530 twips; 1500 x 375
    connect(m_showadmin, &QPushButton::clicked, this, &Form1::adminRequested);

    m_label = new QLabel(u"Users are managed in the user database (Admin). "
                         "Clients must be set to connect to this server."_s,
                         this);
    m_label->setWordWrap(true);
    m_label->setAutoFillBackground(true); // panes of the lower rows pass beneath it
    m_label->setGeometry(8, 298, 396, 36);

    m_panes.append(nullptr);
    for (int i = 1; i < server.slotCount(); ++i)
        makePane(i);

    connect(&server, &NotificationServer::paneMade, this, &Form1::makePane);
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
    auto *pane = new QPlainTextEdit(this);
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
    m_showadmin->raise();
    m_label->raise();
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
