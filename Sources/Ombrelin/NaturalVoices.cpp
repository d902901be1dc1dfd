/*
 * Finds the voice table by testing for the file itself, not just its folder, so a "Voices" folder
 * that lacks it still falls through to the models folder.
 */
#include "NaturalVoices.h"

#include <QFileInfo>

#include "AppResources.h"
#include "NaturalModel.h"

namespace NaturalVoices {

std::optional<QString> vectorsURL() {
  static const QString kVectors = QStringLiteral("voices.f32");
  if (const auto voices = AppResources::url(QStringLiteral("Voices"))) {
    const QString path = *voices + '/' + kVectors;
    if (QFileInfo::exists(path)) return path;
  }
  const QString installed = NaturalModel::modelsFolder() + '/' + kVectors;
  if (QFileInfo::exists(installed)) return installed;
  return std::nullopt;
}

}  // namespace NaturalVoices
