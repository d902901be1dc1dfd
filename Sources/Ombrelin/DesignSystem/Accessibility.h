#pragma once
// The accessibility roles of the design system's painted widgets.

// Gives our painted widgets their accessibility roles (done by each once).
namespace Visuals {
void installAccessibility();
}  // namespace Visuals
