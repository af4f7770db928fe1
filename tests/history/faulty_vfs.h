// An SQLite VFS over the default one whose files fail on demand: writes fail with a chosen code
// (a full disk, an I/O error), or files open read-only. It stands in for the faults of a real file
// system that a test cannot make without privileges.
#pragma once

namespace vendrake::history::testing {

inline constexpr const char* kFaultyVfs = "vendrake-faulty";

// Registers the VFS (once); every later call does nothing.
void RegisterFaultyVfs();
// SQLITE_OK: writes go through; any other code: the next `times` writes fail with it (-1: every
// write from now on).
void SetWriteFault(int code, int times = -1);
// Files opened from now on open read-only, as on a read-only file system.
void SetReadOnly(bool readOnly);

}  // namespace vendrake::history::testing
