#pragma once
// Hands the live meters' values to the glyph and the pitch trace, which draw
// plain readings and know nothing of where they come from.
#include <QObject>

#include <functional>

#include "LiveMeters.h"
#include "MeterReadings.h"

namespace PanelMeters {

MeterReadings readings(const LiveMeters& meters);

// Calls `show` with the current readings now and after every change of the
// meters, for as long as `context` lives.
void follow(LiveMeters& meters, QObject* context, std::function<void(const MeterReadings&)> show);

}  // namespace PanelMeters
