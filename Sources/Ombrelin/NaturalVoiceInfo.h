#pragma once
// One selectable natural voice of the catalogue: what the panel shows and the
// row of the voice table the natural voice is handed.
#include <QString>
#include <QtGlobal>

struct NaturalVoiceInfo {
  QString id;  // also a voice's `natural` setting
  QString name;
  QString description;
  qint64 index = 0;  // row in the voice table

  bool operator==(const NaturalVoiceInfo&) const = default;
};
