// Rules of the project editor that need no window: the device number's check digit, the
// display-name suggestion, the display-name character rule, and what an edit of the login
// fields does to the project's session.
#pragma once
#include <string>

class TOpcPrj;

// The 11-digit device number with its last digit replaced by the check digit; empty when
// the input is not exactly 11 decimal digits.
std::string DeviceNumberFix(const std::string& number);
// 11 characters that equal their own DeviceNumberFix.
bool IsValidDeviceNumber(const std::string& number);
// The suggestion for a new project's display name: `base` (UTF-8) cut to 25 UTF-16 units,
// its trailing decimal number (0 when none) plus one. "Pump9" -> "Pump10", "" -> "1".
std::string NextDisplayName(const std::string& base);
// Empty when `name` (UTF-8) is a valid display name, else the message to show.
std::string CheckDisplayName(const std::string& name);

// Another number, password or login server makes the project another login: the session
// of the old one must not serve the new one.
[[nodiscard]] bool ChangesLogin(const TOpcPrj& prj, const std::string& name, const std::string& password,
                                const std::string& server);
// Forgets the project's session: off its data server (before its display name changes,
// the data server's key), out of the login cache (under its current number), and
// without SID, addresses and data URL, so that the next refresh logs it in anew.
void DropSession(TOpcPrj& prj);
