#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

namespace ostrella {

// Shows `dialog` modally over the window that owns it (open(), no nested event loop) and
// completes, on the UI thread, once it has finished: with its result code, or with Rejected
// when it was destroyed before it finished (its owner went away). The caller keeps ownership.
QCoro::Task<QDialog::DialogCode> ShowModal(QDialog* dialog);

}  // namespace ostrella
