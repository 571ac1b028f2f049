// Ends the process at once, with the given status: the standard streams are flushed, and nothing else runs,
// no exit handler, no destructor and, on Windows, no library's detach (std::_Exit there runs ExitProcess,
// which detaches every DLL after ending the other threads wherever they stood, and can wait for ever on a
// lock one of them held).
#pragma once

namespace flasher_core {

[[noreturn]] void exit_at_once(int status);

} // namespace flasher_core
