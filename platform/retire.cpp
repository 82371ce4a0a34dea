/*
 * Detaches a QObject, then queues its deletion.
 */
#include "platform/retire.h"

#include <QObject>

namespace platform {

void retire(QObject *object)
{
    if (!object)
        return;
    object->disconnect();
    // Otherwise a dying parent would delete it immediately.
    object->setParent(nullptr);
    object->deleteLater();
}

} // namespace platform
