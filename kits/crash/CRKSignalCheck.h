#pragma once
// A look, a while after start-up, at whether another library has since taken over one of the
// fatal signals the crash kit handles: such a handler would see the crash first (or alone), so
// the user is told on the console which signal and, when the loader knows it, which function.
//
// Ordinary code (not for crash time): it asks the dynamic loader for symbol names.
// Thread: any.

// For each handled signal, in the handlers' order: "Unable to read signal handler" when its
// disposition cannot be read, or "[CrashKit] The signal <name> has a non-CrashKit handler
// (<symbol>).  This will interfere with reporting." when it is not the kit's handler (the
// default disposition included; "(null)" when no symbol is known). Prints nothing before the
// crash context is initialised or while a debugger is attached, since nothing was installed then.
void CRKSignalCheckHandlers();
