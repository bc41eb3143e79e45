#ifndef UPDATER_COMMANDS_WIN_BATCH_INTERPRETER_H
#define UPDATER_COMMANDS_WIN_BATCH_INTERPRETER_H

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// The command interpreter that runs the updater's generated batch scripts. It knows only what
// those scripts use: "set" (also "set /a" with "=", "+=", "-="), "IF" with "EQU", "NEQ", "LSS",
// "LEQ", "GTR", "GEQ" and "not exist", parenthesised blocks with "else", labels and "goto",
// "echo", "exit", "timeout", "RD /s /q", "MD", "COPY", "del", "net start" and "net stop" and
// "sc query" on the service layer, "FIND" in a pipe, "%0"..."%9", "%~N", "%*", "%VAR%" and
// ">nul"; any other command runs a program by its argument vector.
//
// As the Windows interpreter does, a line, or a whole parenthesised block, is expanded once when
// it is read: a counter changed inside a block is seen changed only by the next statement read.
// Unlike it, an expanded value is never parsed again: a folder with spaces, '&', '"' or '%'
// stays one argument.
//
// Paths: '\' written in the script is a separator; "%ProgramFiles%" and "%ProgramFiles(x86)%"
// are the Program Files folder ($ORVINTA_ROOT/opt). Program and file names go through a name
// table: ".exe" is dropped, and the Windows-only "vcruntime140.dll" and "libcurl.dll" are not
// copied (such a COPY succeeds and copies nothing).

namespace updater::commands {

class BatchParser;

class BatchInterpreter
{
public:
    // Pauses of "timeout"; the real clock's sleep unless a test gives its own.
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    BatchInterpreter(std::ostream& output, Sleep sleep);

    // Runs the script at |script_path| with |arguments| (%1 onwards). Answers the last
    // ERRORLEVEL; -1 when the script cannot be read.
    int run(const std::string& script_path, const std::vector<std::string>& arguments);

    // Runs |text| as if it were read from |script_path| (which is %0).
    int runText(const std::string& text, const std::string& script_path,
                const std::vector<std::string>& arguments);

private:
    friend class BatchParser;
    struct Statement;
    struct Word;
    enum class Flow;

    Flow execute(const Statement& statement);
    Flow executeSimple(const Statement& statement);
    bool evaluate(const Statement& statement);
    std::string expand(const Word& word) const;
    void expandTree(Statement* statement) const;
    std::string variable(const std::string& name) const;
    void setVariable(const std::string& name, const std::string& value);

    int runPipeline(const Statement& statement, std::string* output);
    int runCommand(const std::vector<std::string>& words, const std::string& rest,
                   const std::string& input, std::string* output);
    int net(const std::vector<std::string>& words, std::string* output);
    int scQuery(const std::vector<std::string>& words, std::string* output);
    int copy(const std::vector<std::string>& words, std::string* output);
    int setArithmetic(const std::string& expression);
    int runProgram(const std::vector<std::string>& words, std::string* output);

    std::ostream& output_;
    Sleep sleep_;
    std::string script_path_;
    std::vector<std::string> arguments_;
    std::vector<std::pair<std::string, std::string>> variables_; // upper-case name, value
    int error_level_ = 0;
    std::string goto_label_;
};

// The pause of one second of "timeout": 1000 ms, or $ORVINTA_BATCH_SECOND_MS when set (tests
// shorten the scripts' pauses with it).
std::chrono::milliseconds batchSecond();

// The name table's form of a program or file name: "x.exe" is "x".
std::string localProgramName(const std::string& name);

} // namespace updater::commands

#endif // UPDATER_COMMANDS_WIN_BATCH_INTERPRETER_H
