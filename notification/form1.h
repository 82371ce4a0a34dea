#pragma once

#include <QList>
#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

namespace notification {

class NotificationServer;
class PaneGrid;

// The main window: one log pane per connection slot, titled with the slot and its user, in a
// grid of three columns that widens with the window and scrolls when there are more rows than
// fit; a status line with the server's counts, the button that opens the user database, and a
// word for the operator. It only shows the server; closing it shuts the server down.
class Form1 : public QWidget
{
    Q_OBJECT
public:
    // A pane is sized for this many characters of its font by this many lines; the window
    // opens showing this many rows of panes, and can be resized and maximised from there.
    static constexpr int PaneColumns = 40;
    static constexpr int PaneLines = 12;
    static constexpr int OpeningRows = 2;
    // Narrower than this a pane stops shrinking and the grid scrolls sideways.
    static constexpr int PaneMinimumWidth = 120;
    // The Admin button (1500 by 375 twips).
    static constexpr int AdminWidth = 100;
    static constexpr int AdminHeight = 25;
    static constexpr int Margin = 8;
    static constexpr int StatusRefreshMs = 1000;

    Form1(NotificationServer &server, const QString &displayName, QWidget *parent = nullptr);

    QPlainTextEdit *Log(int slot) const;
    // Slot `slot`'s pane: its title and its log, shown and hidden together.
    QWidget *pane(int slot) const;
    // "Connection N", and " · address" once someone has logged in on it.
    QString paneTitle(int slot) const;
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
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void makePane(int slot);
    void retitle(int slot);
    void scheduleStatus();
    void schedulePlacement();

    NotificationServer &m_server;
    // Lays the panes out and scrolls: rows keep their height, columns share the width.
    QScrollArea *m_paneArea;
    PaneGrid *m_paneGrid;
    QLabel *m_status;
    // A refresh of the status line is posted and not yet run.
    bool m_statusScheduled = false;
    // A placement of the session windows is posted and not yet run.
    bool m_placementScheduled = false;
    QPushButton *m_showadmin;
    QLabel *m_label;
};

} // namespace notification
