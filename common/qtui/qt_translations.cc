#include "common/qtui/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {
// The file dialogs' type column: Qt's Chinese catalogue has no entries for the icon
// provider's few words, which would stay English beside Chinese column titles.
class TIconProviderTexts : public QTranslator {
 public:
  using QTranslator::QTranslator;
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    static const struct {
      const char* source;
      const char* text;
    } kTexts[] = {{"Folder", "文件夹"}, {"File Folder", "文件夹"}, {"Drive", "驱动器"},
                  {"Shortcut", "快捷方式"}, {"Alias", "替身"}, {"Unknown", "未知"}};
    for (const auto& t : kTexts)
      if (qstrcmp(source, t.source) == 0) return QString::fromUtf8(t.text);
    return {};
  }
  bool isEmpty() const override { return false; }
};
}  // namespace

bool InstallQtChineseTexts(QCoreApplication& app, const QString& dir) {
  const QString from = dir.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : dir;
  auto* t = new QTranslator(&app);  // owned by the application
  if (!t->load("qtbase_zh_CN", from) || !QCoreApplication::installTranslator(t)) {
    delete t;
    return false;
  }
  (void)QCoreApplication::installTranslator(new TIconProviderTexts(&app));
  return true;
}
