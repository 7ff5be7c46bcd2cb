// Uploads completed lately and the path each was saved as, so that a client whose answer to done
// was lost, and that asks again, hears what the first answer said instead of "unknown upload".
#pragma once

#include <string>

namespace kivo {

void rememberFinished(const std::string& id, const std::string& savedPath);
// The saved path of a recently completed upload; false when the id is unknown or long done.
bool finishedAs(const std::string& id, std::string* savedPath);

// Nothing remembered (a registered reset).
void resetFinished();

}  // namespace kivo
