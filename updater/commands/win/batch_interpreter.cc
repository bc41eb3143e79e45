/*
 * Runs a small batch-script language inside the process, with its own versions of the file,
 * service and text commands and child processes for other names. runText cuts the script into
 * lines, and BatchParser turns them into a tree of statements before the first one runs, so a jump
 * can go forward or back. Each top-level statement is then copied, expanded by expandTree and
 * given to execute, whose Flow tells runText to go on, jump or stop. Simple commands pass through
 * runPipeline to runCommand, which returns the new error level or INT32_MIN to keep the old one.
 * Variables, arguments, the error level and the pending label are members that carry state from
 * one statement to the next.
 */
#include "updater/commands/win/batch_interpreter.h"

#include "base/process.h"
#include "base/win/service_manager_win.h"
#include "base/win/service_protocol_win.h"
#include "native/known_folders.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace updater::commands {

namespace {

// What the Windows interpreter answers for a command it cannot find.
constexpr int kCommandNotFound = 9009;
// How long "net stop" waits for the service to reach STOPPED, and how often it asks.
constexpr std::chrono::seconds kNetStopWait(30);
constexpr std::chrono::milliseconds kNetStopPoll(100);

std::string upper(std::string text)
{
    // The lambda takes an unsigned char because std::toupper is undefined for the negative values
    // that bytes above 127 have where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

bool equalsNoCase(const std::string& a, const std::string& b)
{
    return upper(a) == upper(b);
}

bool endsWithNoCase(const std::string& text, const std::string& suffix)
{
    // The size test has to come first: with a shorter text the subtraction would wrap around and
    // substr would throw.
    return text.size() >= suffix.size() &&
           equalsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// Accepts a text only if the whole of it is a decimal number that fits a long long. "12" and "+12"
// give 12, while "", "+", "12a", " 12" and an overflowing number give no value, which callers turn
// into a text comparison or a default.
std::optional<long long> integer(const std::string& text)
{
    long long value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars takes a leading '-' but not a '+', so the plus is stepped over by hand.
    if (begin != end && *begin == '+')
        ++begin;
    auto [last, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || last != end || begin == end)
        return std::nullopt;
    return value;
}

// Files the product ships only on Windows: a COPY of one copies nothing.
bool isWindowsOnlyFile(const std::string& name)
{
    return equalsNoCase(name, "vcruntime140.dll") || equalsNoCase(name, "libcurl.dll");
}

// These names go into the STATE line of "sc query", where a piped FIND can look for them, so
// changing one changes what scripts match.
std::string stateName(uint32_t state)
{
    switch (state)
    {
        case base::win::kServiceStopped:
            return "STOPPED";
        case base::win::kServiceStartPending:
            return "START_PENDING";
        case base::win::kServiceStopPending:
            return "STOP_PENDING";
        case base::win::kServiceRunning:
            return "RUNNING";
        default:
            return "UNKNOWN";
    }
}

// Copies one regular file, its mode included; false on any failure.
bool copyOneFile(const fs::path& source, const fs::path& target)
{
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link is refused even when it points to a
    // regular file.
    if (!fs::is_regular_file(fs::symlink_status(source, error)))
        return false;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
    if (error)
        return false;
    fs::permissions(target, fs::status(source, error).permissions(), error);
    return true;
}

} // namespace

// The parser fills |raw| and expandTree fills |value|. Keeping both lets a statement reached again
// through "goto" be expanded afresh from its raw text with the variables as they are then.
struct BatchInterpreter::Word
{
    std::string raw;   // as written, without its quotes
    std::string value; // after expansion
};

// One parsed line, or a whole IF with its blocks nested inside. |kind| decides which of the fields
// below carry meaning; the others keep their defaults.
struct BatchInterpreter::Statement
{
    enum class Kind
    {
        EMPTY,
        LABEL,
        SIMPLE,
        IF
    };
    Kind kind = Kind::EMPTY;
    // Stored without the leading ':' and without blanks at the end, the form in which goto_label_
    // is compared with it.
    std::string label;

    // SIMPLE: the stages of a pipe, each a list of words; |rest| is the text after the first
    // word (what "echo" prints); |to_nul| for ">nul".
    std::vector<std::vector<Word>> stages;
    Word rest;
    bool to_nul = false;

    // IF: "not", and either "exist <path>" or "<left> <op> <right>".
    bool negate = false;
    bool exist = false;
    // With |exist| set this is the path to test, and |op| and |right| stay empty.
    Word left;
    // Upper-cased by the parser, so evaluate can compare it with the operator names directly.
    std::string op;
    Word right;
    std::vector<Statement> then_block;
    std::vector<Statement> else_block;
};

// What a statement asks of the loop in runText. GOTO carries no target itself: executeSimple
// leaves the label in goto_label_ before returning it.
enum class BatchInterpreter::Flow
{
    NEXT,
    GOTO,
    EXIT
};

namespace {

// |quoted| is set as soon as any part of the word stood in quotes. The parser checks it so that a
// quoted "if", "not", "(" or ">nul" counts as plain text and not as syntax.
struct Token
{
    std::string text;
    bool quoted = false;
    bool pipe = false;
};

// Splits a line into words, a quoted part staying in its word; '|' outside quotes separates the
// stages of a pipe.
std::vector<Token> tokenize(const std::string& line)
{
    std::vector<Token> tokens;
    Token current;
    bool in_word = false;
    bool in_quotes = false;
    // Quotes are removed but do not end a word: the line copy "a b"/c d gives the three words
    // copy, a b/c and d. A quote that is never closed takes the rest of the line into its word.
    for (char c : line)
    {
        if (in_quotes)
        {
            if (c == '"')
                in_quotes = false;
            else
                current.text += c;
            continue;
        }
        if (c == '"')
        {
            in_quotes = true;
            // Opening a quote already starts a word, so "" yields an empty word instead of
            // vanishing. A comparison with "" needs that word as its right side.
            in_word = true;
            current.quoted = true;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '|')
        {
            if (in_word)
                tokens.push_back(current);
            current = Token();
            in_word = false;
            if (c == '|')
            {
                // The pipe gets a token of its own even without blanks around it, so a|b splits
                // into a, the pipe and b.
                Token pipe;
                pipe.pipe = true;
                tokens.push_back(pipe);
            }
            continue;
        }
        current.text += c;
        in_word = true;
    }
    // The end of the line closes the last word, since no blank or pipe follows to do it.
    if (in_word)
        tokens.push_back(current);
    return tokens;
}

std::string trimLeft(const std::string& text)
{
    size_t start = text.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text.substr(start);
}

std::string trimRight(const std::string& text)
{
    size_t end = text.find_last_not_of(" \t");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

} // namespace

// Reads a script's lines into statements, a parenthesised block into one.
class BatchParser
{
public:
    using Statement = BatchInterpreter::Statement;
    using Word = BatchInterpreter::Word;
    // Tells the caller of block what stopped it: the end of the script, a line starting with ')',
    // or a line of the form ") else (".
    enum class End
    {
        FILE_END,
        CLOSE,
        CLOSE_ELSE
    };

    explicit BatchParser(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // Reads statements until a closing line or the end of the script. It calls itself through
    // statement and ifStatement for nested blocks; all levels advance the same index_, so an outer
    // call resumes right after the line that closed the inner one.
    std::vector<Statement> block(End* end)
    {
        std::vector<Statement> statements;
        while (index_ < lines_.size())
        {
            const std::string line = trimRight(trimLeft(lines_[index_++]));
            if (line.empty())
                continue;
            if (line.front() == ')')
            {
                // The ')' is cut off before tokenizing, so ") else (" leaves exactly the two words
                // else and "(". Other text after the ')' is not kept, and the line counts as a
                // plain close.
                const std::vector<Token> tokens = tokenize(line.substr(1));
                *end = (tokens.size() == 2 && equalsNoCase(tokens[0].text, "else") &&
                        tokens[1].text == "(")
                           ? End::CLOSE_ELSE
                           : End::CLOSE;
                return statements;
            }
            statements.push_back(statement(line));
        }
        *end = End::FILE_END;
        return statements;
    }

private:
    // |line| must be trimmed and not empty, as block ensures, because its first character is read
    // without a check.
    Statement statement(const std::string& line)
    {
        Statement result;
        if (line.front() == ':')
        {
            result.kind = Statement::Kind::LABEL;
            result.label = trimRight(line.substr(1));
            return result;
        }
        std::vector<Token> tokens = tokenize(line);
        if (!tokens.empty() && !tokens.front().quoted && equalsNoCase(tokens.front().text, "if"))
            return ifStatement(tokens);

        result.kind = Statement::Kind::SIMPLE;
        // The first stage exists before any token is read, so executeSimple can call
        // stages.front() even when the line holds no command word, as with a lone ">nul".
        result.stages.emplace_back();
        for (const Token& token : tokens)
        {
            if (token.pipe)
            {
                result.stages.emplace_back();
                continue;
            }
            // The redirection is recognized only as one unquoted word. It is taken out of the
            // stage, so the command does not receive it as an argument.
            if (!token.quoted && equalsNoCase(token.text, ">nul"))
            {
                result.to_nul = true;
                continue;
            }
            result.stages.back().push_back(Word{token.text, std::string()});
        }
        // What follows the command word, for "echo".
        const size_t first_end = line.find_first_of(" \t");
        // Cut from the line itself and not joined from the tokens, so "echo" prints quotes and
        // repeated blanks as the script has them.
        if (first_end != std::string::npos)
            result.rest.raw = line.substr(first_end + 1);
        return result;
    }

    // Takes the words of the IF line in order, then reads the block that follows it from the later
    // lines. The operator has to stand as a word of its own, with blanks around it.
    Statement ifStatement(const std::vector<Token>& tokens)
    {
        Statement result;
        result.kind = Statement::Kind::IF;
        size_t at = 1;
        // Returns null once the words run out, and every use tests for that, so a cut-off IF
        // leaves the remaining fields empty instead of reading past the end.
        auto next = [&]() -> const Token* { return at < tokens.size() ? &tokens[at++] : nullptr; };
        const Token* token = next();
        if (token && !token->quoted && equalsNoCase(token->text, "not"))
        {
            result.negate = true;
            token = next();
        }
        if (token && !token->quoted && equalsNoCase(token->text, "exist"))
        {
            result.exist = true;
            token = next();
            if (token)
                result.left.raw = token->text;
        }
        else
        {
            if (token)
                result.left.raw = token->text;
            token = next();
            if (token)
                result.op = upper(token->text);
            token = next();
            if (token)
                result.right.raw = token->text;
        }
        token = next();
        if (token && token->text == "(" && !token->quoted)
        {
            // index_ already points at the line after the IF, so this call reads the body. If it
            // stops at ") else (", index_ has moved past that line too and a second call reads the
            // else part.
            End end = End::FILE_END;
            result.then_block = block(&end);
            if (end == End::CLOSE_ELSE)
                result.else_block = block(&end);
        }
        return result;
    }

    std::vector<std::string> lines_;
    // The next line to read, shared by all nesting levels; it only moves forward.
    size_t index_ = 0;
};

// Only a reference to |output| is kept, so the stream has to outlive the interpreter.
BatchInterpreter::BatchInterpreter(std::ostream& output, Sleep sleep)
    : output_(output), sleep_(std::move(sleep))
{
    // Calling an empty std::function throws, so a missing Sleep is replaced here once and the
    // "timeout" code need not test for it.
    if (!sleep_)
        sleep_ = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

int BatchInterpreter::run(const std::string& script_path, const std::vector<std::string>& arguments)
{
    // Opened in binary mode because runText does its own line splitting and drops the carriage
    // returns.
    std::ifstream file(script_path, std::ios::binary);
    if (!file)
    {
        output_ << "The system cannot find the batch label specified - " << script_path << "\n";
        return -1;
    }
    std::stringstream text;
    // The whole script is in memory before anything runs, so a script can delete its own file and
    // still carry on to its end.
    text << file.rdbuf();
    return runText(text.str(), script_path, arguments);
}

// Parses everything, then runs the top-level statements by index. The result is the error level
// left by the last command that set one.
int BatchInterpreter::runText(const std::string& text, const std::string& script_path,
                              const std::vector<std::string>& arguments)
{
    script_path_ = script_path;
    arguments_ = arguments;
    const std::string program_files = native::programFilesFolder();
    // Both names get the same folder. They are set before the first statement, so a "set" in the
    // script can still replace them.
    setVariable("ProgramFiles", program_files);
    setVariable("ProgramFiles(x86)", program_files);

    std::vector<std::string> lines;
    std::string line;
    for (char c : text)
    {
        if (c == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else if (c != '\r')
        {
            line += c;
        }
    }
    // The last line may lack a newline. When the text does end with one, this adds an empty line,
    // which the parser skips.
    lines.push_back(line);

    BatchParser parser(std::move(lines));
    BatchParser::End end = BatchParser::End::FILE_END;
    std::vector<Statement> statements;
    // A stray ')' ends nothing at the top level: parsing goes on after it.
    for (;;)
    {
        // A call that stops at a stray ')' has already consumed that line, so each round moves
        // forward and the loop ends.
        std::vector<Statement> part = parser.block(&end);
        statements.insert(statements.end(), std::make_move_iterator(part.begin()),
                          std::make_move_iterator(part.end()));
        if (end == BatchParser::End::FILE_END)
            break;
    }

    size_t index = 0;
    while (index < statements.size())
    {
        // A statement, a whole block included, is expanded when it is read.
        Statement current = statements[index++];
        // Only the copy is expanded. The list keeps its raw text, so a loop built with a label and
        // "goto" sees fresh values in each round.
        expandTree(&current);
        const Flow flow = execute(current);
        if (flow == Flow::EXIT)
            break;
        if (flow == Flow::GOTO)
        {
            // The search starts at the top of the script, so the first of two equal labels wins.
            // It covers top-level statements only; a label inside a block is not a target.
            auto label =
                std::find_if(statements.begin(), statements.end(), [&](const Statement& s) {
                    return s.kind == Statement::Kind::LABEL && equalsNoCase(s.label, goto_label_);
                });
            if (label == statements.end())
            {
                output_ << "The system cannot find the batch label specified - " << goto_label_
                        << "\n";
                // A missing label ends the script with level 1, whatever level the commands before
                // it had left.
                error_level_ = 1;
                break;
            }
            index = static_cast<size_t>(label - statements.begin()) + 1;
        }
    }
    output_.flush();
    return error_level_;
}

// Looks only at variables set in this interpreter, not at the process environment; an unknown name
// gives an empty text. ERRORLEVEL is computed last, so a script that sets a variable of that name
// hides the real level.
std::string BatchInterpreter::variable(const std::string& name) const
{
    const std::string key = upper(name);
    for (const auto& [stored, value] : variables_)
    {
        if (stored == key)
            return value;
    }
    if (key == "ERRORLEVEL")
        return std::to_string(error_level_);
    return std::string();
}

// Names are stored in upper case, which makes the lookups ignore case. An empty value removes the
// entry, so "set X=" and a variable that was never set look the same.
void BatchInterpreter::setVariable(const std::string& name, const std::string& value)
{
    const std::string key = upper(name);
    auto found = std::find_if(variables_.begin(), variables_.end(),
                              [&](const auto& entry) { return entry.first == key; });
    if (value.empty())
    {
        if (found != variables_.end())
            variables_.erase(found);
        return;
    }
    if (found != variables_.end())
        found->second = value;
    else
        variables_.emplace_back(key, value);
}

// Walks the raw text once from left to right and appends to |result|. Inserted values are not
// scanned again, so a '%' or '\' inside an argument or a variable stays as it is.
std::string BatchInterpreter::expand(const Word& word) const
{
    const std::string& raw = word.raw;
    std::string result;
    for (size_t i = 0; i < raw.size(); ++i)
    {
        const char c = raw[i];
        if (c == '\\')
        {
            // A separator as the script writes it; an expanded value keeps its own characters.
            result += '/';
            continue;
        }
        if (c != '%')
        {
            result += c;
            continue;
        }
        // A '%' as the last character has nothing to introduce and is dropped.
        if (i + 1 >= raw.size())
            break;
        const char n = raw[i + 1];
        if (n == '%')
        {
            result += '%';
            ++i;
            continue;
        }
        if (n == '*')
        {
            // The arguments are joined by single blanks into the current word; they do not become
            // separate words.
            for (size_t a = 0; a < arguments_.size(); ++a)
                result += (a ? " " : "") + arguments_[a];
            ++i;
            continue;
        }
        // Handles "%1" and "%~1" alike. For "%~1" at position 0 the digit is at 2, and setting i
        // to 2 makes the loop continue behind it. Only one digit counts, so "%10" is the first
        // argument followed by 0, and a number beyond the arguments adds nothing.
        size_t digit_at = i + 1;
        if (n == '~' && i + 2 < raw.size() && std::isdigit(static_cast<unsigned char>(raw[i + 2])))
            digit_at = i + 2;
        if (std::isdigit(static_cast<unsigned char>(raw[digit_at])))
        {
            const int number = raw[digit_at] - '0';
            if (number == 0)
                result += script_path_;
            else if (static_cast<size_t>(number) <= arguments_.size())
                result += arguments_[static_cast<size_t>(number) - 1];
            i = digit_at;
            continue;
        }
        // The name runs to the next '%'. In "%A%\x" the closing sign is at 2, the name is A, and
        // the loop goes on at the '\', which becomes '/'.
        const size_t close = raw.find('%', i + 1);
        if (close == std::string::npos)
        {
            // A lone '%' is dropped, as in a batch file.
            continue;
        }
        result += variable(raw.substr(i + 1, close - i - 1));
        i = close;
    }
    return result;
}

// Fills the values of the statement and of both branches of an IF, including the one not taken,
// before any of it runs. Labels and the IF operator are left as written.
void BatchInterpreter::expandTree(Statement* statement) const
{
    for (std::vector<Word>& stage : statement->stages)
    {
        for (Word& word : stage)
            word.value = expand(word);
    }
    statement->rest.value = expand(statement->rest);
    statement->left.value = expand(statement->left);
    statement->right.value = expand(statement->right);
    for (Statement& inner : statement->then_block)
        expandTree(&inner);
    for (Statement& inner : statement->else_block)
        expandTree(&inner);
}

BatchInterpreter::Flow BatchInterpreter::execute(const Statement& statement)
{
    switch (statement.kind)
    {
        case Statement::Kind::EMPTY:
        case Statement::Kind::LABEL:
            return Flow::NEXT;
        case Statement::Kind::SIMPLE:
            return executeSimple(statement);
        case Statement::Kind::IF:
        {
            // A jump or an exit inside the block skips the rest of it and is handed up through all
            // enclosing IFs to runText, the only place that acts on it.
            const std::vector<Statement>& block =
                evaluate(statement) ? statement.then_block : statement.else_block;
            for (const Statement& inner : block)
            {
                const Flow flow = execute(inner);
                if (flow != Flow::NEXT)
                    return flow;
            }
            return Flow::NEXT;
        }
    }
    return Flow::NEXT;
}

bool BatchInterpreter::evaluate(const Statement& statement)
{
    bool result = false;
    if (statement.exist)
    {
        std::error_code error;
        // The overload with an error code does not throw; a path that cannot be examined counts as
        // absent. An empty path is absent as well.
        result = !statement.left.value.empty() && fs::exists(statement.left.value, error);
    }
    else
    {
        // The comparison is numeric only if both sides are whole numbers, otherwise it goes by
        // characters. "10" GTR "9" is true because 10 is greater than 9, but "10" GTR "9a" is
        // false because '1' sorts before '9'.
        const std::optional<long long> left = integer(statement.left.value);
        const std::optional<long long> right = integer(statement.right.value);
        int order = 0;
        if (left && right)
            order = *left < *right ? -1 : (*left > *right ? 1 : 0);
        else
            order = statement.left.value.compare(statement.right.value) < 0
                        ? -1
                        : (statement.left.value == statement.right.value ? 0 : 1);
        const std::string& op = statement.op;
        if (op == "EQU" || op == "==")
            result = order == 0;
        else if (op == "NEQ")
            result = order != 0;
        else if (op == "LSS")
            result = order < 0;
        else if (op == "LEQ")
            result = order <= 0;
        else if (op == "GTR")
            result = order > 0;
        else if (op == "GEQ")
            result = order >= 0;
    }
    // An operator that is not in the list leaves |result| false, so with "not" such a condition
    // holds.
    return statement.negate ? !result : result;
}

// EXIT and GOTO are handled here and not in runCommand because they change the flow and not the
// error level. Only the first stage of the line is checked for them.
BatchInterpreter::Flow BatchInterpreter::executeSimple(const Statement& statement)
{
    const std::vector<Word>& first = statement.stages.front();
    if (first.empty())
        return Flow::NEXT;
    const std::string command = upper(first.front().value);
    if (command == "EXIT")
        return Flow::EXIT;
    if (command == "GOTO")
    {
        // "goto x" and "goto :x" mean the same, since labels are stored without their colon.
        goto_label_ = first.size() > 1 ? first[1].value : std::string();
        if (!goto_label_.empty() && goto_label_.front() == ':')
            goto_label_.erase(0, 1);
        return Flow::GOTO;
    }
    std::string text;
    runPipeline(statement, &text);
    if (!statement.to_nul)
        output_ << text << std::flush;
    return Flow::NEXT;
}

// Runs the stages one after another, each finishing before the next begins, and hands the
// collected text of one to the next as input. Only the text of the last stage reaches the caller.
int BatchInterpreter::runPipeline(const Statement& statement, std::string* output)
{
    std::string input;
    for (const std::vector<Word>& stage : statement.stages)
    {
        std::vector<std::string> words;
        words.reserve(stage.size());
        for (const Word& word : stage)
            words.push_back(word.value);
        std::string stage_output;
        // A later stage overwrites the level of an earlier one. For sc query x | find "RUNNING"
        // the script sees the 0 or 1 of FIND, even when the query itself gave 1060.
        const int result = runCommand(words, statement.rest.value, input, &stage_output);
        // Commands that keep the level answer INT32_MIN.
        if (result != INT32_MIN)
            error_level_ = result;
        input = std::move(stage_output);
    }
    *output = std::move(input);
    return error_level_;
}

// Built-in names are tried first, without regard to case, and what matches none of them is run as
// a program. Returns the new error level, or INT32_MIN for commands such as ECHO and SET that
// leave it alone.
int BatchInterpreter::runCommand(const std::vector<std::string>& words, const std::string& rest,
                                 const std::string& input, std::string* output)
{
    if (words.empty())
        return INT32_MIN;
    const std::string command = upper(words.front());
    if (command == "ECHO")
    {
        *output = rest + "\n";
        return INT32_MIN;
    }
    if (command == "SET")
    {
        // Only the single word after "/a" is taken as the expression.
        if (words.size() >= 3 && equalsNoCase(words[1], "/a"))
            return setArithmetic(words[2]);
        if (words.size() >= 2)
        {
            // Splits at the first '=', so a value may contain more of them: "A=b=c" sets A to b=c.
            // A value with blanks needs quotes around the whole assignment, because only this one
            // word is used.
            const size_t equals = words[1].find('=');
            if (equals != std::string::npos && equals > 0)
                setVariable(words[1].substr(0, equals), words[1].substr(equals + 1));
        }
        return INT32_MIN;
    }
    if (command == "TIMEOUT")
    {
        long long seconds = 0;
        // The bound keeps a word available after "/t". If "/t" occurs twice the last one counts,
        // and a value that is not a number means no pause.
        for (size_t i = 1; i + 1 < words.size(); ++i)
        {
            if (equalsNoCase(words[i], "/t"))
                seconds = integer(words[i + 1]).value_or(0);
        }
        *output = "Waiting for " + std::to_string(seconds) + " seconds\n";
        // The pause is counted in units of batchSecond, so with that set to 10 ms a "timeout /t 5"
        // sleeps 50 ms while its text still says 5 seconds.
        if (seconds > 0)
            sleep_(batchSecond() * seconds);
        return 0;
    }
    if (command == "RD" || command == "RMDIR")
    {
        // The folder is the last word, behind switches such as "/s /q". The size test below keeps
        // a bare "RD" from taking its own name as the path.
        const std::string& path = words.back();
        std::error_code error;
        if (words.size() < 2 || path.empty() || path == "/" ||
            !fs::exists(fs::symlink_status(path, error)))
        {
            *output = "The system cannot find the file specified.\n";
            return 2;
        }
        // The whole tree goes, whatever switches the script gave. If the path is a symbolic link,
        // only the link is removed and its target stays.
        fs::remove_all(path, error);
        if (error)
        {
            *output = "Access is denied.\n";
            return 5;
        }
        return 0;
    }
    if (command == "MD" || command == "MKDIR")
    {
        if (words.size() < 2)
            return 1;
        std::error_code error;
        // Anything already at that path, even a dangling link, makes MD fail with level 1.
        if (fs::exists(fs::symlink_status(words[1], error)))
        {
            *output = "A subdirectory or file " + words[1] + " already exists.\n";
            return 1;
        }
        // Missing parent folders are created as well.
        fs::create_directories(words[1], error);
        return error ? 1 : 0;
    }
    if (command == "DEL" || command == "ERASE")
    {
        if (words.size() >= 2)
        {
            std::error_code error;
            // The error is dropped on purpose of the fixed result below: a file that is missing or
            // cannot be deleted still leaves level 0.
            fs::remove(words[1], error);
        }
        return 0;
    }
    if (command == "COPY")
        return copy(words, output);
    if (command == "NET")
        return net(words, output);
    if (command == "SC" && words.size() >= 3 && equalsNoCase(words[1], "query"))
        return scQuery(words, output);
    // Searches the piped text, not a file, for lines containing the word, with case mattering. The
    // level is 0 for a match, 1 for none and 2 without a search word.
    if (command == "FIND")
    {
        if (words.size() < 2)
            return 2;
        bool found = false;
        std::istringstream lines(input);
        std::string line;
        while (std::getline(lines, line))
        {
            if (line.find(words[1]) != std::string::npos)
            {
                *output += line + "\n";
                found = true;
            }
        }
        return found ? 0 : 1;
    }
    return runProgram(words, output);
}

// Evaluates one assignment. With n at 5, "n-=1" has its '=' at 2, which gives the name part "n-";
// the '-' moves into the operation, leaving n, and 5 - 1 stores 4.
int BatchInterpreter::setArithmetic(const std::string& expression)
{
    std::string name = expression;
    std::string operation = "=";
    size_t at = expression.find('=');
    if (at == std::string::npos || at == 0)
        return INT32_MIN;
    std::string value_text = expression.substr(at + 1);
    name = expression.substr(0, at);
    if (name.back() == '-' || name.back() == '+')
    {
        operation = std::string(1, name.back()) + "=";
        name.pop_back();
    }
    // A side that is not a whole number counts as 0, as does a variable not yet set. Another
    // variable therefore has to be written as %m%, which is replaced before this runs.
    const long long operand = integer(trimRight(trimLeft(value_text))).value_or(0);
    const long long current = integer(variable(name)).value_or(0);
    long long result = operand;
    if (operation == "-=")
        result = current - operand;
    else if (operation == "+=")
        result = current + operand;
    setVariable(name, std::to_string(result));
    return INT32_MIN;
}

// A folder source copies the files directly inside it, while a single file goes through the name
// table first. The level is 0 on success and 1 on any failure.
int BatchInterpreter::copy(const std::vector<std::string>& words, std::string* output)
{
    if (words.size() < 3)
    {
        *output = "The syntax of the command is incorrect.\n";
        return 1;
    }
    const fs::path source(words[1]);
    const fs::path target(words[2]);
    std::error_code error;
    const bool target_is_folder = fs::is_directory(target, error);
    int copied = 0;
    bool failed = false;
    // Links are not followed here, so a link to a folder is handled as a single file, which
    // copyOneFile then refuses.
    if (fs::is_directory(fs::symlink_status(source, error)))
    {
        // The files that lie directly in the folder; COPY takes no sub-folders.
        if (!target_is_folder)
            failed = true;
        // Stops at the first failure and leaves the files copied so far in place. The increment
        // with an error code reports a read error through |error| instead of throwing, and the
        // line after the loop counts it as a failure.
        for (fs::directory_iterator it(source, error), end; !failed && !error && it != end;
             it.increment(error))
        {
            // Links are skipped explicitly because is_regular_file follows them and would accept a
            // link to a file.
            if (!it->is_regular_file(error) || it->is_symlink(error))
                continue;
            if (copyOneFile(it->path(), target / it->path().filename()))
                ++copied;
            else
                failed = true;
        }
        failed = failed || error;
    }
    else if (isWindowsOnlyFile(source.filename().string()))
    {
        *output = "        0 file(s) copied.\n";
        // Level 0 lets a script that checks the level after each COPY go on.
        return 0;
    }
    else
    {
        // Both ends use the local form of the name. Copying /a/app.exe to the folder /b reads
        // /a/app and writes /b/app; a target of /b/app.exe that is not a folder also becomes
        // /b/app.
        const fs::path local = source.parent_path() / localProgramName(source.filename().string());
        const fs::path destination =
            target_is_folder ? target / local.filename()
                             : target.parent_path() / localProgramName(target.filename().string());
        if (copyOneFile(local, destination))
            copied = 1;
        else
            failed = true;
    }
    // A folder copy that breaks off part way reports its count without this message, but still
    // returns 1.
    if (failed && copied == 0)
        *output = "The system cannot find the file specified.\n";
    *output += "        " + std::to_string(copied) + " file(s) copied.\n";
    return failed ? 1 : 0;
}

// Starts or stops a service through the service manager and returns 0 on success, 2 when the
// service layer refuses or the stop does not complete, and 1 for wrong syntax.
int BatchInterpreter::net(const std::vector<std::string>& words, std::string* output)
{
    using base::win::ServiceManagerWin;
    if (words.size() < 3)
    {
        *output = "The syntax of this command is:\n\nNET [ START | STOP ] service\n";
        return 1;
    }
    const std::string verb = upper(words[1]);
    const std::string& name = words[2];
    if (verb == "START")
    {
        if (!ServiceManagerWin::startService(name, {}))
        {
            // errno is saved first, because building the message may change it.
            const int code = errno;
            *output = code == EALREADY
                          ? "The requested service has already been started.\n"
                          : "System error " + std::to_string(code) + " has occurred.\n";
            return 2;
        }
        *output = "The " + name + " service was started successfully.\n";
        return 0;
    }
    if (verb == "STOP")
    {
        base::win::ServiceStatus status;
        if (!ServiceManagerWin::controlService(name, base::win::kServiceControlStop, 0, 0, &status))
        {
            // ESRCH is told apart so that stopping a service that is not running gets its own
            // message; the level is 2 either way.
            const int code = errno;
            *output = code == ESRCH ? "The " + name + " service is not started.\n"
                                    : "System error " + std::to_string(code) + " has occurred.\n";
            return 2;
        }
        // The steady clock keeps the limit correct when the system time is changed during the
        // wait.
        const auto deadline = std::chrono::steady_clock::now() + kNetStopWait;
        // Stopped means the process has ended too: a start may follow at once.
        while ((status.current_state != base::win::kServiceStopped || status.process_id != 0) &&
               std::chrono::steady_clock::now() < deadline)
        {
            // This is a real sleep and not sleep_, so a Sleep given to the constructor does not
            // shorten the wait.
            std::this_thread::sleep_for(kNetStopPoll);
            if (!ServiceManagerWin::queryServiceStatus(name, &status))
                break;
        }
        if (status.current_state != base::win::kServiceStopped)
        {
            *output = "The " + name + " service could not be stopped.\n";
            return 2;
        }
        *output = "The " + name + " service was stopped successfully.\n";
        return 0;
    }
    *output = "The syntax of this command is:\n\nNET [ START | STOP ] service\n";
    return 1;
}

// The caller has checked that words[2] exists. Every failed query is reported as a service that is
// not installed, with level 1060.
int BatchInterpreter::scQuery(const std::vector<std::string>& words, std::string* output)
{
    base::win::ServiceStatus status;
    if (!base::win::ServiceManagerWin::queryServiceStatus(words[2], &status))
    {
        *output =
            "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n\n"
            "The specified service does not exist as an installed service.\n\n";
        return 1060;
    }
    std::ostringstream text;
    // The state's number and name share one line, so a piped FIND for the name matches that line.
    // std::hex stays in force until changed, hence the std::dec after each hexadecimal value.
    text << "\nSERVICE_NAME: " << words[2] << "\n"
         << "        TYPE               : " << std::hex << status.service_type << std::dec
         << "  WIN32_OWN_PROCESS\n"
         << "        STATE              : " << status.current_state << "  "
         << stateName(status.current_state) << "\n"
         << "        WIN32_EXIT_CODE    : " << status.win32_exit_code << "\n"
         << "        SERVICE_EXIT_CODE  : " << status.service_specific_exit_code << "\n"
         << "        CHECKPOINT         : 0x" << std::hex << status.check_point << std::dec << "\n"
         << "        WAIT_HINT          : 0x" << std::hex << status.wait_hint << std::dec << "\n";
    *output = text.str();
    return 0;
}

// Runs a program with each word as one argument and no shell in between, so blanks and special
// characters in expanded values need no quoting.
int BatchInterpreter::runProgram(const std::vector<std::string>& words, std::string* output)
{
    fs::path program(words.front());
    // Drops ".exe" from the last path component only. A bare name has no parent folder and stays
    // bare.
    program = program.parent_path() / localProgramName(program.filename().string());
    const std::string path = program.string();

    base::ProcessOptions options;
    options.argv.assign(words.begin(), words.end());
    // The first argument becomes the local path too, while the error message below keeps the name
    // the script used.
    options.argv.front() = path;
    options.search_path = true;

    // Text already written has to leave the stream before the program can print, or the two could
    // appear in the wrong order.
    output_.flush();
    const std::optional<base::ProcessResult> result =
        base::Process::run(options, base::Process::kNoTimeLimit);
    if (!result)
    {
        *output = "'" + words.front() +
                  "' is not recognized as an internal or external command,\n"
                  "operable program or batch file.\n";
        return kCommandNotFound;
    }
    return result->shellCode();
}

std::chrono::milliseconds batchSecond()
{
    constexpr std::chrono::milliseconds kSecond(1000);
    const char* value = std::getenv("ORVINTA_BATCH_SECOND_MS");
    if (!value)
        return kSecond;
    // Zero is accepted and removes the pauses altogether; a negative value or one that is not a
    // whole number falls back to 1000 ms.
    const std::optional<long long> ms = integer(value);
    return ms && *ms >= 0 ? std::chrono::milliseconds(*ms) : kSecond;
}

std::string localProgramName(const std::string& name)
{
    // The ending is matched without regard to case, so "Setup.EXE" gives "Setup". The size test
    // keeps a name that is just ".exe" from becoming empty.
    if (endsWithNoCase(name, ".exe") && name.size() > 4)
        return name.substr(0, name.size() - 4);
    return name;
}

} // namespace updater::commands
