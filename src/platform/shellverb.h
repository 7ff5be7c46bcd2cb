// Explorer's menu entry hands the whole selection to one Kivo. A static verb with a command line
// ("%1") makes Windows start one process per selected item, whatever MultiSelectModel says, so the
// entry names a drop target instead (shell\Kivo\DropTarget, value CLSID): Explorer creates that
// COM object once and drops all the selected items on it in one data object. Kivo itself is the
// object's server: the class is registered per user with LocalServer32 = kivo.exe, and COM starts
// it with "-Embedding" when Explorer asks for the object.
#pragma once

#include "platform/comid.h"

#include <string>
#include <vector>

namespace kivo {

// Kivo's drop target class, made once for Kivo: the registry entry (api/sendto.h) and the server
// both read it from here.
inline constexpr interfaceId kVerbClassId{0x7b9542a4, 0xba23, 0x4933, {0x95, 0x4a, 0x07, 0xde, 0xc4, 0x44, 0x72, 0x6b}};
// "{7B9542A4-BA23-4933-954A-07DEC444726B}", as the registry writes class identifiers.
std::string verbClassText();

// Whether this start is COM's, to serve the drop target: the one argument "-Embedding" or
// "/Embedding", in any case (COM writes "-Embedding"; "/" is the older form servers accept). With
// anything beside it, the start is an ordinary one whose paths happen to look like that.
bool isEmbeddingStart(const std::vector<std::string>& args);

// The dropped paths as the hand-off takes them: the long form's prefix taken off ("\\?\C:\x" is
// "C:\x", "\\?\UNC\srv\x" is "\\srv\x": the program puts it back where a path needs it), empty
// entries left out, and a path given twice (ASCII letters of any case, as Windows compares them)
// kept at its first place only.
std::vector<std::string> selectionArguments(const std::vector<std::string>& dropped);

// Whether this start is COM's, to serve the drop target: isEmbeddingStart on Windows; never
// elsewhere, where "/Embedding" is a path like any other.
bool startedToServeVerb(const std::vector<std::string>& args);

// Serves the drop target to COM until Explorer has dropped its selection on it, or until no call
// came for idleMs; the class is revoked then, so that the next selection starts a Kivo of its own.
// The dropped paths (selectionArguments), or empty with the reason in *why. The object Explorer
// holds is still served until it lets it go: endSelection waits for that.
std::vector<std::string> receiveSelection(int idleMs, std::string* why);
// Waits until the caller released the drop target, at most ms, and closes COM's side.
void endSelection(int ms);

}  // namespace kivo
