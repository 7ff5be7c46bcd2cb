// The text of a crash report. The put functions write into a buffer the caller owns, allocating
// nothing and taking no lock, as a fault handler must; each returns the end of what it wrote.
#pragma once

#include "platform/machine.h"  // localTime

#include <cstdint>
#include <exception>
#include <string>

namespace kivo {

char* putText(char* p, const char* s);
// v in decimal, with leading zeros up to minDigits.
char* putDecimal(char* p, uint64_t v, int minDigits = 1);
// v in lowercase hexadecimal after "0x".
char* putHex(char* p, uint64_t v);
// t (seconds since the Unix epoch) as "YYYY/MM/DD hh:mm:ss UTC": local time would need the
// time-zone lock.
char* putUTC(char* p, int64_t t);

// The report's first line when std::terminate ends the process: what was thrown (e, possibly
// none), the local time at, and the process.
std::string terminateLine(std::exception_ptr e, const localTime& at, uint64_t pid);

}  // namespace kivo
