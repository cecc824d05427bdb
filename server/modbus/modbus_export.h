// The Modbus address table of configured projects, as HTML (with the notes for the
// plant engineer) or as CSV, both UTF-8. It needs only the configuration, so the server's
// window and the zelcfg tool write the same file.
#pragma once
#include <span>
#include <string>

class TOpcPrj;

[[nodiscard]] std::string ModbusTableCsv(std::span<const TOpcPrj* const> prjs);
[[nodiscard]] std::string ModbusTableHtml(std::span<const TOpcPrj* const> prjs);
// CSV when the name ends in ".csv" (any case), else HTML; an existing file is replaced.
[[nodiscard]] bool ExportModbusTable(const std::string& fileName, std::span<const TOpcPrj* const> prjs);

// The save dialog's filters, and the file name for the chosen one: the filter's ending,
// put in place of the other type's ending or added when the name has none of them (a
// dialog's own default ending would ignore the chosen filter).
inline constexpr const char* kModbusExportHtmFilter = "网页文件(*.htm)";
inline constexpr const char* kModbusExportCsvFilter = "CSV文件(*.csv)";
inline constexpr const char* kModbusExportDefaultName = "ModbusTCP变量地址表";
[[nodiscard]] std::string ModbusExportFileName(const std::string& typed, bool csv);
