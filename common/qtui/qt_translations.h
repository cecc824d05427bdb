// Qt's own texts (the standard buttons, the file dialogs) in Chinese, like every text of
// our windows, whatever the desktop's language.
#pragma once
#include <QString>

class QCoreApplication;

// Installs Qt's Chinese translations from `dir` (Qt's translation folder when empty) on
// `app`, which owns them; false when they could not be loaded.
[[nodiscard]] bool InstallQtChineseTexts(QCoreApplication& app, const QString& dir = {});
