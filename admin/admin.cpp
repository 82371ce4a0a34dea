#include "admin/admin.h"

#include "admin/reason.h"
#include "platform/settings.h"
#include "store/store.h"

#include <QEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace admin {

namespace {

constexpr auto Caption = "User Database"_L1;
constexpr auto AddPrompt = "What is their screenname? ie email address"_L1;
constexpr auto NewFriendlyname = "Newbie"_L1;

// Positions and sizes are designed in twips, 15 to a pixel.
constexpr QRect twips(int left, int top, int width, int height)
{
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

} // namespace

admin::admin(store::Store &store, const platform::Settings &settings, QWidget *parent)
    : QWidget(parent,
        Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
    , List1(new QListWidget(this))
    , Label1(new QLabel(u"Password:"_s, this))
    , pw(new QLineEdit(this))
    , Label2(new QLabel(u"Screenname:"_s, this))
    , scname(new QLineEdit(this))
    , Command1(new QPushButton(u"Add"_s, this))
    , Command2(new QPushButton(u"Remove"_s, this))
    , m_store(store)
    , m_settings(settings)
{
    setWindowTitle(Caption);
    setFixedSize(Width, Height);

    List1->setGeometry(twips(135, 105, 2520, 2010));
    List1->setSelectionMode(QAbstractItemView::SingleSelection);
    Label1->setGeometry(twips(2760, 180, 1785, 285));
    pw->setGeometry(twips(2880, 390, 1710, 345));
    pw->setEchoMode(QLineEdit::Password);
    Label2->setGeometry(twips(2760, 840, 1800, 315));
    scname->setGeometry(twips(2925, 1170, 1680, 330));
    Command1->setGeometry(twips(120, 2205, 675, 360));
    Command2->setGeometry(twips(1410, 2190, 855, 360));

    // Selection, not the current item: the list makes its first item current, unselected,
    // when it gets the focus, and that must not pick a user.
    connect(List1, &QListWidget::itemSelectionChanged, this, &admin::selectionChanged);
    // Only the operator's typing writes; filling a box from the database does not.
    connect(pw, &QLineEdit::textEdited, this, &admin::pwChange);
    connect(scname, &QLineEdit::textEdited, this, &admin::scnameChange);
    // A text the protocol cannot carry is said when the operator is done with the box (Enter,
    // or the focus leaves it), not at the keystroke: a message box mid-word would take the rest
    // of what is typed.
    connect(pw, &QLineEdit::editingFinished, this,
        [this] { finished(store::Field::Password, pw->text(), u"password"_s); });
    connect(scname, &QLineEdit::editingFinished, this,
        [this] { finished(store::Field::Friendlyname, scname->text(), u"screenname"_s); });
    connect(Command1, &QPushButton::clicked, this, &admin::Command1Click);
    connect(Command2, &QPushButton::clicked, this, &admin::Command2Click);
    load();
}

admin::~admin()
{
    // The prompt's answer must not arrive at a window that is going.
    if (m_addPrompt)
        m_addPrompt->disconnect(this);
}

QInputDialog *admin::addPrompt() const
{
    return m_addPrompt;
}

QMessageBox *admin::notice() const
{
    return m_notice;
}

void admin::showWindow()
{
    if (!isVisible())
        load();
    show();
    raise();
    activateWindow();
}

void admin::load()
{
    pw->clear();
    scname->clear();
    updateusernamelist();
    // Users added or removed by an operator command since are listed once the store has read
    // them; the boxes stay empty, nothing being selected.
    reloadWhenCurrent();
}

platform::Task<> admin::reloadWhenCurrent()
{
    if (m_store.isCurrent())
        co_return;
    const QPointer<admin> self(this);
    co_await m_store.refresh();
    if (self)
        updateusernamelist();
}

bool admin::event(QEvent *event)
{
    const bool handled = QWidget::event(event);
    // The window system frames the window after it is shown; keep the outer size as designed.
    if (event->type() == QEvent::Show || event->type() == QEvent::Move)
        fitOuterSize();
    return handled;
}

void admin::fitOuterSize()
{
    const QSize frame = frameGeometry().size() - geometry().size();
    const QSize inner(Width - frame.width(), Height - frame.height());
    if (inner != size())
        setFixedSize(inner);
}

void admin::updateusernamelist()
{
    List1->clear();
    List1->addItems(m_store.userAddresses());
    // Clearing the list drops the selection without a selection signal.
    selectionChanged();
}

std::optional<QString> admin::selectedAddress() const
{
    const QList<QListWidgetItem *> selected = List1->selectedItems();
    if (selected.isEmpty())
        return std::nullopt;
    return selected.first()->text();
}

void admin::selectionChanged()
{
    const std::optional<QString> address = selectedAddress();
    pw->setReadOnly(!address);
    scname->setReadOnly(!address);
    Command2->setEnabled(address.has_value());
    if (address) {
        List1Click(*address);
    } else {
        // Nobody selected: the boxes show nobody's fields (with no selection, nothing is
        // written from them).
        pw->clear();
        scname->clear();
    }
}

void admin::List1Click(const QString &address)
{
    if (!stillThere(address))
        return;
    pw->setText(m_store.getpassword(address));
    scname->setText(m_store.getfriendlyname(address));
}

bool admin::stillThere(const QString &address)
{
    if (!m_store.storedAddress(address).isEmpty())
        return true;
    // Removed meanwhile, by an operator command or another tool.
    tell(u"%1 is no longer in the user database."_s.arg(address));
    updateusernamelist();
    return false;
}

void admin::pwChange(const QString &text)
{
    // An empty password cannot be set: the last non-empty text stays stored.
    edit(store::Field::Password, text, u"password"_s);
}

void admin::scnameChange(const QString &text)
{
    edit(store::Field::Friendlyname, text, u"screenname"_s);
}

platform::Task<> admin::edit(store::Field field, QString text, QString what)
{
    const std::optional<QString> address = selectedAddress();
    if (!address || text.isEmpty())
        co_return;
    const QString refused = u"The %1 of %2 was not changed: "_s.arg(what, *address);
    // Nothing is written that the protocol could not carry; the box says why at once, the
    // operator is told when done with it (finished()).
    QLineEdit *const box = field == store::Field::Password ? pw : scname;
    const QString problem = store::fieldProblem(field, text);
    box->setToolTip(problem);
    if (!problem.isEmpty())
        co_return;
    const QPointer<admin> self(this);
    try {
        co_await store::current(m_store);
        if (!self || !stillThere(*address))
            co_return;
        if (field == store::Field::Password)
            co_await m_store.setpassword(*address, text);
        else
            co_await m_store.setfriendlyname(*address, text);
    } catch (const store::Failure &failure) {
        if (self)
            tell(refused + reason(failure));
    }
}

void admin::finished(store::Field field, const QString &text, const QString &what)
{
    const std::optional<QString> address = selectedAddress();
    if (!address || text.isEmpty())
        return;
    if (const QString problem = store::fieldProblem(field, text); !problem.isEmpty())
        tell(u"The %1 of %2 was not changed: "_s.arg(what, *address) + problem + u'.');
}

void admin::Command1Click()
{
    if (m_addPrompt)
        return;
    // Not exec(): a nested event loop here would run the servers' handlers under this frame.
    // open() blocks this window only; the main window and the servers go on.
    m_addPrompt = new QInputDialog(this);
    m_addPrompt->setWindowTitle(m_settings.displayName);
    m_addPrompt->setLabelText(AddPrompt);
    m_addPrompt->setTextValue(QString());
    connect(m_addPrompt, &QInputDialog::finished, this, &admin::addAnswered);
    m_addPrompt->open();
}

void admin::addAnswered(int result)
{
    if (!m_addPrompt)
        return;
    const QString answer = m_addPrompt->textValue();
    m_addPrompt->deleteLater();
    m_addPrompt = nullptr;
    // Cancelled, or nothing but blanks: nobody is added and the selection stays.
    if (result != QDialog::Accepted || answer.trimmed().isEmpty())
        return;
    if (const QString problem = store::fieldProblem(store::Field::Address, answer);
        !problem.isEmpty()) {
        tell(u"%1 was not added: %2."_s.arg(answer, problem));
        return;
    }
    // One account whatever the letter case: a second row would take none of the logins.
    if (const QString stored = m_store.storedAddress(answer); !stored.isEmpty()) {
        tell(u"%1 was not added: it is a user already%2."_s.arg(
            answer, stored == answer ? QString() : u" (as %1)"_s.arg(stored)));
        return;
    }
    add(answer);
}

platform::Task<> admin::add(QString address)
{
    const QPointer<admin> self(this);
    try {
        co_await m_store.addUser(address, m_settings.defaultpassword, NewFriendlyname);
    } catch (const store::Failure &failure) {
        if (self)
            tell(u"%1 was not added: %2"_s.arg(address, reason(failure)));
        co_return;
    }
    if (!self)
        co_return;
    updateusernamelist();
    // The new user is selected, so that the boxes show whom they now edit.
    const QList<QListWidgetItem *> added = List1->findItems(address, Qt::MatchExactly);
    if (!added.isEmpty()) {
        List1->setCurrentItem(added.last());
        added.last()->setSelected(true);
    }
}

void admin::Command2Click()
{
    const std::optional<QString> address = selectedAddress();
    if (address)
        remove(*address);
}

platform::Task<> admin::remove(QString address)
{
    const QPointer<admin> self(this);
    try {
        co_await store::current(m_store);
        if (!self || !stillThere(address))
            co_return;
        co_await m_store.removeUser(address);
    } catch (const store::Failure &failure) {
        if (self)
            tell(u"%1 was not removed: %2"_s.arg(address, reason(failure)));
        co_return;
    }
    if (self)
        updateusernamelist();
}

void admin::tell(const QString &message)
{
    if (!m_notice) {
        m_notice = new QMessageBox(
            QMessageBox::Warning, m_settings.displayName, QString(), QMessageBox::Ok, this);
        m_notice->setAttribute(Qt::WA_DeleteOnClose);
    }
    m_notice->setText(message);
    // Not exec(), for the same reason as the add prompt.
    m_notice->open();
}

} // namespace admin
