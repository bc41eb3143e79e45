#ifndef UPDATER_COMMANDS_BATCH_SCRIPT_H
#define UPDATER_COMMANDS_BATCH_SCRIPT_H

#include <string>
#include <string_view>
#include <vector>

// Writing and running the batch scripts with which the updater changes services and their
// program folders. The scripts go into a folder of the service's own (0700, never a link, owned
// by the running user) whatever local folder a client names, each created afresh and never
// through a link; the updater program itself runs them (kRunScriptSwitch), in a process of its
// own that outlives a stop of the updater's service.

namespace updater::commands {

// The updater program's first argument that makes it the interpreter of the script named by the
// second, with the rest as the script's arguments.
inline constexpr char kRunScriptSwitch[] = "--run-batch-script";
// Before the script, in interpreter mode: "--keep-aside <folder>".
inline constexpr char kKeepAsideSwitch[] = "--keep-aside";

// The updater's own service.
inline constexpr char kUpdaterServiceName[] = "VelmoraUpdater";

// "<ProgramData>/Kestrava LLC/Services/Velmora Updater/scripts".
std::string scriptsFolder();

// The path of the script |name| in scriptsFolder(), the folder made and checked; empty (after
// a log line) when the folder is not safe to use.
std::string scriptPath(const std::string& name);

// Replaces the file at |path| with |text|: any old file is removed, the new one created
// exclusively without following links. False when it cannot be created.
bool writeScriptFile(const std::string& path, std::string_view text);

// Runs the script at |path| with |arguments| and waits for it to end; its exit code is not read.
// With |keep_aside|, that folder is set aside before the script runs, and put back (its
// updater registered and started again as the updater's service) when the script leaves no
// updater there that starts.
void runScript(const std::string& path, const std::vector<std::string>& arguments,
               const std::string& keep_aside = std::string());

// The program that interprets scripts: "updater" beside the running executable unless set.
std::string interpreterProgram();
void setInterpreterProgram(const std::string& path);

// The entry of the interpreter mode: |arguments| are the script and its arguments. Answers the
// process's exit status.
int runScriptMain(const std::vector<std::string>& arguments);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_BATCH_SCRIPT_H
