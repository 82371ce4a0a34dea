#pragma once

#include "platform/task.h"
#include "store/fields.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QInputDialog;
class QLabel;
class QLineEdit;
class QListWidget;
class QMessageBox;
class QPushButton;

namespace platform {
struct Settings;
}

namespace store {
class Store;
}

namespace admin {

// The user-database window: the operator adds and removes users and sets their passwords and
// friendly names. Every change goes to the database at once; the window holds no copy of the
// users beyond the addresses it lists.
//
// One instance, not modal: the servers go on serving while it is open. A write goes to the first
// user with the selected address, as it stands when the write is made; it is awaited (the
// store's thread makes it), and the window tells the operator when the store refused it.
// Nothing here waits in an event loop.
//
// While no address is selected the two boxes are read-only and Remove is disabled: there is
// no user to act on.
class admin : public QWidget
{
    Q_OBJECT
public:
    // Outer size in pixels: 4680 by 3090 twips.
    static constexpr int Width = 312;
    static constexpr int Height = 206;

    admin(store::Store &store, const platform::Settings &settings, QWidget *parent = nullptr);
    ~admin() override;

    // Opens the window; when it was closed, it is loaded afresh first: boxes empty, list refilled.
    // When it is open already, it is raised.
    void showWindow();

    // Refills List1 from the users in stored order; the selection goes, the boxes keep their text.
    void updateusernamelist();

    QListWidget *List1;
    QLabel *Label1;
    QLineEdit *pw;
    QLabel *Label2;
    QLineEdit *scname;
    QPushButton *Command1;
    QPushButton *Command2;

    // The add prompt while it is open, the last notice to the operator while it is shown.
    QInputDialog *addPrompt() const;
    QMessageBox *notice() const;

protected:
    bool event(QEvent *event) override;

private:
    void load();
    // Lists the users again once the store has read what other programs changed.
    platform::Task<> reloadWhenCurrent();
    void fitOuterSize();
    std::optional<QString> selectedAddress() const;
    void selectionChanged();
    void List1Click(const QString &address);
    void pwChange(const QString &text);
    void scnameChange(const QString &text);
    // Writes an edit of a box to the selected user; a text the protocol cannot carry is not
    // written, and the box's tooltip says why.
    platform::Task<> edit(store::Field field, QString text, QString what);
    // The operator is done with a box: a text that was not written is reported.
    void finished(store::Field field, const QString &text, const QString &what);
    void Command1Click();
    void addAnswered(int result);
    platform::Task<> add(QString address);
    void Command2Click();
    platform::Task<> remove(QString address);
    // Whether a user has the address; when not, the operator is told and the list refilled.
    bool stillThere(const QString &address);
    void tell(const QString &message);

    store::Store &m_store;
    const platform::Settings &m_settings;
    // Open from Add until answered; the only prompt, as it blocks this window.
    QPointer<QInputDialog> m_addPrompt;
    // Reused, so a run of refused keystrokes shows one message, not a pile.
    QPointer<QMessageBox> m_notice;
};

} // namespace admin
