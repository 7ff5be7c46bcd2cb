// Where a window program's standard output and error go. kivo.exe is a window program (a console
// program opens a console of its own on a double-click, and closing that console kills it), so
// Windows starts it without a console; started from a terminal, it reattaches to that terminal's.
#pragma once

namespace kivo {

struct consolePlan {
  bool attach = false;     // attach to the parent's console
  bool reopenOut = false;  // standard output onto that console
  bool reopenErr = false;
  bool operator==(const consolePlan&) const = default;
};

// outUsable/errUsable: the stream came with a handle that leads somewhere (a file or a pipe the
// caller redirected it to, or a console). Those stay where the caller put them; only the others
// go to the parent's console, and there is nothing to attach when none needs it.
consolePlan planConsole(bool outUsable, bool errUsable);

// Attaches the process to its parent's console when it was started from one, and points the
// streams that lead nowhere at it. Does nothing on systems whose programs inherit their terminal.
void useParentConsole();

}  // namespace kivo
