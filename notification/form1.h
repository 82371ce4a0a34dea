#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace notification {

class NotificationServer;

// The main window: one log pane per connection slot in a grid of three columns that scrolls
// when there are more rows than fit, a status line with the server's counts, the button that
// opens the user database, and a word for the operator. It only shows the server; closing it
// shuts the server down.
class Form1 : public QWidget
{
    Q_OBJECT
public:
    // Sizes in pixels (twips at 15 per pixel).
    static constexpr int Width = 530;   // 7950 twips
    static constexpr int Height = 341;  // 5115 twips
    static constexpr int PaneWidth = 153;  // 2295 twips
    static constexpr int PaneHeight = 214; // 3210 twips
    // The scrolled view of the panes: about one row and a third.
    static constexpr int PaneAreaHeight = 276;
    static constexpr int StatusRefreshMs = 1000;

    Form1(NotificationServer &server, const QString &displayName, QWidget *parent = nullptr);

    QPlainTextEdit *Log(int slot) const { return m_panes.value(slot); }
    QPushButton *showadmin() const { return m_showadmin; }
    QScrollArea *paneArea() const { return m_paneArea; }
    QLabel *statusLine() const { return m_status; }

    // Shows the server's current counts; called on the server's changes and every second.
    void refreshStatus();

    // Places the chat-session windows in rows of three below this window.
    void refreshchatlocations();

signals:
    void adminRequested();

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void makePane(int slot);
    void scheduleStatus();

    NotificationServer &m_server;
    // Index = slot; slot 0 has no pane.
    QList<QPlainTextEdit *> m_panes;
    // Scrolls the panes' container, which grows by a row as slots are made.
    QScrollArea *m_paneArea;
    QWidget *m_paneGrid;
    QLabel *m_status;
    // A refresh of the status line is posted and not yet run.
    bool m_statusScheduled = false;
    QPushButton *m_showadmin;
    QLabel *m_label;
};

} // namespace notification
