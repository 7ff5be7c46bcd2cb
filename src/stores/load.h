// The records the data folder keeps between runs, loaded in one place so that start-up and the
// tests that feed them damaged files read the same set.
#pragma once

namespace kivo {

// Loads the shared items, push markers, received and hidden records, settings, statistics and zip
// selections from the data folder. A missing or damaged file leaves its record as it was.
void loadStores();

}  // namespace kivo
