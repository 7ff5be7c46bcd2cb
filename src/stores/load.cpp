/*
 * Runs each store's loader once, one after another, so start-up and tests read every kept record
 * through one call.
 */
#include "stores/load.h"

#include "stores/hidden.h"
#include "stores/phones.h"
#include "stores/push.h"
#include "stores/received.h"
#include "stores/settings.h"
#include "stores/shared.h"
#include "stores/zip_selections.h"

namespace kivo {

void loadStores() {
  loadShared();
  loadPush();
  loadReceived();
  loadSenders();
  loadHidden();
  loadSettings();
  loadStats();
  loadSelections();
}

}  // namespace kivo
