#include "Foundation/ByteCountFormatter.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace ByteCountFormatter {

namespace {

struct Unit {
  const char* name;
  int fractionDigits;
};

// Index i is 1000^i bytes; qint64 tops out at about 9.2 EB.
constexpr std::array<Unit, 7> kUnits{{
    {"bytes", 0}, {"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

// `value` rounded to `digits` decimals, without trailing zeros or a bare point.
QString trimmedFixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  QString result = QString::fromLatin1(text);
  if (result.contains('.')) {
    while (result.endsWith('0')) result.chop(1);
    if (result.endsWith('.')) result.chop(1);
  }
  return result;
}

}  // namespace

QString string(qint64 byteCount, CountStyle) {
  if (byteCount == 0) return QStringLiteral("Zero KB");
  const QString sign = byteCount < 0 ? QStringLiteral("-") : QString();
  // Unsigned so that the most negative count has a magnitude too.
  const quint64 magnitude = byteCount < 0 ? quint64(0) - quint64(byteCount) : quint64(byteCount);
  if (magnitude < 1000) {
    return sign + QString::number(magnitude) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
  }
  size_t unit = 1;
  double scale = 1000.0;
  while (unit + 1 < kUnits.size() && double(magnitude) >= scale * 1000.0) {
    ++unit;
    scale *= 1000.0;
  }
  double value = double(magnitude) / scale;
  // Rounding can reach the next unit (999,999 bytes is 1,000 KB): show that
  // unit instead, as "1 MB".
  const double step = std::pow(10.0, kUnits[unit].fractionDigits);
  if (std::round(value * step) / step >= 1000.0 && unit + 1 < kUnits.size()) {
    ++unit;
    value /= 1000.0;
  }
  return sign + trimmedFixed(value, kUnits[unit].fractionDigits) + ' ' + QString::fromLatin1(kUnits[unit].name);
}

}  // namespace ByteCountFormatter
