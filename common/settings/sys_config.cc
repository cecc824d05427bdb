/*
 * Loads the process settings record from an INI file. It turns the retry period into a count of
 * POST attempts and bounds the OPC UA close password. A missing file returns early with the
 * no-config values. Their RetryAttempts of 21 is the same count that the default ErrorRetrySec of
 * 60 gives.
 */
#include "common/settings/sys_config.h"

#include "common/platform/ini_file.h"
#include "common/platform/paths.h"
#include "common/platform/text.h"

TSysOPRecord TSysOP;

// Examples: 20 s or less gives 1, 25 s gives (5 / 2) + 1 = 3, and 60 s gives (60 - 20) / 2 + 1 =
// 21.
int32_t RetryAttemptsFromSeconds(int32_t seconds) { return seconds <= 20 ? 1 : (seconds - 20) / 2 + 1; }

void LoadSysConfig(const std::string& fileName, TSysOPRecord& op) {
  op = TSysOPRecord{};
  TIniFile ini(fileName);
  if (!ini.Exists()) {
    // In this branch Port stays 0 and the OPC UA switches keep their initialisers, because the
    // 4866 default is set only further down.
    op.LogWebErr = 1;
    op.RetryAttempts = 21;
    op.WriteMaxLen = 32;
    return;
  }
  op.LogOPC = ini.ReadInteger("SYS", "LogOPC", 0);
  op.LogWebR = ini.ReadInteger("SYS", "LogWebR", 0);
  op.LogWebW = ini.ReadInteger("SYS", "LogWebW", 0);
  op.LogWebErr = ini.ReadInteger("SYS", "LogWebErr", 1);
  op.ForceXML = ini.ReadInteger("SYS", "ForceXML", 0);
  op.WriteMaxLen = ini.ReadInteger("SYS", "WriteMaxLen", 32);
  op.RetryAttempts = RetryAttemptsFromSeconds(ini.ReadInteger("SYS", "ErrorRetrySec", 60));
  op.LogLevel = ini.ReadInteger("OPCUA", "LogLevel", 0);
  op.Enable = ini.ReadInteger("OPCUA", "Enable", 0);
  op.Port = ini.ReadInteger("OPCUA", "Port", 0);
  op.KeepUARun = ini.ReadInteger("OPCUA", "KeepUARun", 0);
  op.ClosePass = ini.ReadString("OPCUA", "ClosePass", "");
  op.DispAddFolder = ini.ReadInteger("OPCUA", "DispAddFolder", 1);
  // The four security switches are turned into 0 or 1, so any non-zero entry counts as on.
  op.AutoTrust = ini.ReadInteger("OPCUA", "AutoTrust", 0) != 0 ? 1 : 0;
  op.AllowNone = ini.ReadInteger("OPCUA", "AllowNone", 1) != 0 ? 1 : 0;
  op.AllowSign = ini.ReadInteger("OPCUA", "AllowSign", 1) != 0 ? 1 : 0;
  op.RequireCrl = ini.ReadInteger("OPCUA", "RequireCrl", 0) != 0 ? 1 : 0;
  // A port of 0 in the file, or no Port entry, gives 4866.
  if (op.Port == 0) op.Port = 4866;
  // The close password is at most 8 characters and must be a decimal number.
  if (Utf16Length(op.ClosePass) > 8) op.ClosePass = Utf16Left(op.ClosePass, 8);
  // Cutting comes before the check, so a longer entry whose first 8 units are decimal, such as
  // "1234567890", is kept as "12345678".
  if (!op.ClosePass.empty() && !TryDecimalToInt(op.ClosePass)) op.ClosePass.clear();
  op.User = ini.ReadString("OPCUA", "User", "");
  op.Pass = ini.ReadString("OPCUA", "Pass", "");
}
