#include "server/ui/server_app.h"

#include <exception>

#include "common/log/server_log.h"
#include "common/qtui/qt_translations.h"

TServerApplication::TServerApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // The window lives in the tray: closing a dialog there closes the last visible window,
  // which must not end the server. Only the window logic ends it (TQtShell::Quit).
  setQuitOnLastWindowClosed(false);
  (void)InstallQtChineseTexts(*this);  // without them Qt shows its English texts
}

bool TServerApplication::notify(QObject* receiver, QEvent* event) {
  std::string what;
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  // The handler runs outside the catch blocks: it may show a modal box and run events.
  if (OnException) {
    try {
      OnException(what);
    } catch (...) {
      LogSys("Exception:" + what);
    }
  } else {
    LogSys("Exception:" + what);
  }
  return false;
}

TServerApplication* TServerApplication::Instance() { return qobject_cast<TServerApplication*>(QCoreApplication::instance()); }
