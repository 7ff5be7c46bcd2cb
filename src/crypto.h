// The system's cryptographic random source. One twin per platform.
#pragma once

#include <cstddef>

// Fills n bytes; throws std::runtime_error when the source fails (nothing may go on without it).
void randomBytes(void* out, size_t n);
