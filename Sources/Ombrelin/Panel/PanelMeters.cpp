#include "PanelMeters.h"

#include <algorithm>
#include <memory>

namespace PanelMeters {

namespace {
void copy(const QList<float>& from, std::vector<float>& to) {
  std::fill(to.begin(), to.end(), 0.f);
  std::copy_n(from.begin(), std::min<qsizetype>(from.size(), static_cast<qsizetype>(to.size())), to.begin());
}
}  // namespace

MeterReadings readings(const LiveMeters& meters) {
  MeterReadings r;
  r.level = meters.level();
  r.inPitch = meters.inPitch();
  r.outPitch = meters.outPitch();
  copy(meters.inHistory(), r.inHistory);
  copy(meters.outHistory(), r.outHistory);
  copy(meters.bands(), r.bands);
  return r;
}

void follow(LiveMeters& meters, QObject* context, std::function<void(const MeterReadings&)> show) {
  // A push announces the histories before the bands; drawing on both keeps
  // the pitch trace current when only the histories move.
  auto refresh = [m = &meters, show = std::move(show)] { show(readings(*m)); };
  refresh();
  QObject::connect(&meters, &LiveMeters::outHistoryChanged, context, refresh);
  QObject::connect(&meters, &LiveMeters::bandsChanged, context, refresh);
}

}  // namespace PanelMeters
