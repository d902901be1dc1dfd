#pragma once
// Byte counts for display in the file style: decimal units (1 KB = 1,000
// bytes), as file sizes are shown to users, not the binary units that Qt's
// QLocale::formattedDataSize uses by default. Bytes and KB show no fraction,
// MB one digit, GB and above two, with trailing zeros dropped ("337.4 MB",
// "1 GB", "1.23 GB"); zero reads "Zero KB". English text only.
//
// Stateless and thread-safe.
#include <QString>
#include <QtGlobal>

namespace ByteCountFormatter {

enum class CountStyle { file };

QString string(qint64 byteCount, CountStyle style = CountStyle::file);

}  // namespace ByteCountFormatter
