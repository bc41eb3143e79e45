#ifndef NATIVE_KNOWN_FOLDERS_H
#define NATIVE_KNOWN_FOLDERS_H

#include <string>

// The system's well-known folders. They all lie below $ORVINTA_ROOT (empty by default), so tests
// point them at a scratch folder; the sub-paths the product uses below them stay as written.

namespace native {

// Shared program data (ProgramData): $ORVINTA_ROOT/var/lib.
std::string programDataFolder();
// Installed programs (Program Files): $ORVINTA_ROOT/opt.
std::string programFilesFolder();
// The temporary folder: $TMPDIR, else /tmp.
std::string temporaryFolder();

} // namespace native

#endif // NATIVE_KNOWN_FOLDERS_H
