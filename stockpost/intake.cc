// Intake of a movement: its fields, the code-list lookups, the skip rule and the
// checks that every later stage relies on.

#include "stockpost/stockpost.h"

namespace fand {

bool StockPost::TakeInMovement() { return false; }

void StockPost::FetchMovement() {}

void StockPost::CheckMovement() {}

}  // namespace fand
