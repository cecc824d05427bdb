#include "common/qtui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

bool InstallQtChineseTexts(QCoreApplication& app, const QString& dir) {
  const QString from = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
  auto* t = new QTranslator(&app);  // owned by the application
  if (!t->load("qtbase_zh_CN", from) || !QCoreApplication::installTranslator(t)) {
    delete t;
    return false;
  }
  return true;
}
