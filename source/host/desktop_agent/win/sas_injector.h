#ifndef HOST_WIN_SAS_INJECTOR_H
#define HOST_WIN_SAS_INJECTOR_H

namespace host {

// Asks the system to raise the secure attention sequence (Ctrl+Alt+Del) for a remote viewer,
// with the machine policy that admits software-generated sequences raised for the call and put
// back afterwards. Failures are logged.
void injectSAS();

} // namespace host

#endif // HOST_WIN_SAS_INJECTOR_H
