// A second start hands over to the running instance, which then brings its window to the front.
// Windows lets only the process the user is working with take the foreground: the second start,
// which the user just launched, passes that right on first.
#pragma once

namespace kivo {

// The window class of the program's window, by which a second start finds the running one.
inline constexpr const wchar_t* kWindowClassName = L"KivoWindow";

// Lets the running instance's window take the foreground; nothing where no such rule exists.
void allowRunningInstanceForward();

}  // namespace kivo
