// flags.h: command-line options with a generated usage text.
//
// A FlagSet holds named options, each bound to a variable that the caller
// owns and that outlives the set. Registration stores the default in the
// variable; Parse overwrites it with each value given on the command line.
//
//   flags::FlagSet fs(argv[0]);
//   std::int64_t concurrency;
//   fs.Int64(&concurrency, "c", 30, "Benchmark concurrency");
//   fs.ParseOrExit({argv + 1, argv + argc});
//
// Command-line form: "-name value", "-name=value", or the same with two
// dashes. Every option but a boolean takes a value; the next argument is
// the value whatever it looks like. A boolean option is a switch: "-name"
// alone sets it to true, and only the joined form gives it a value
// ("-name=false"; accepted: 1 0 t f T F true false TRUE FALSE True False);
// in "-name false" the word "false" is not its value but an ordinary
// argument, where parsing stops. Parsing stops at the first argument that does not
// begin with a dash, at a lone "-", and after "--" (which is consumed); those
// arguments are left in Args(). An option named "help" or "h" that is not
// registered asks for the usage text.
//
// Integers take the base from a prefix: 0x/0X (16), 0o/0O or a leading 0
// (8), 0b/0B (2), otherwise 10; an underscore may stand between two digits
// or between a base prefix and a digit. Signed options take an optional
// leading "+" or "-", unsigned ones no sign.
//
// Not safe for concurrent use; meant for the main thread at start-up.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace flags {

class FlagSet {
 public:
  // `program` is the program name exactly as invoked; it heads the usage text.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register an option and set *var to `value`. A name must be non-empty,
  // must not begin with "-" and must not contain "="; registering a name
  // twice, or such a name, is a programming error and aborts the process.
  void String(std::string* var, std::string name, std::string value, std::string usage);
  void Int64(std::int64_t* var, std::string name, std::int64_t value, std::string usage);
  void Uint64(std::uint64_t* var, std::string name, std::uint64_t value, std::string usage);
  void Bool(bool* var, std::string name, bool value, std::string usage);

  // What Parse found. kError carries the message line (no line feed);
  // kOk and kHelp carry no message.
  struct Outcome {
    enum Kind { kOk, kHelp, kError } kind;
    std::string message;
  };

  // Parses the arguments after the program name and sets the variables of
  // the options given. Stops at the first error; variables of options before
  // it keep their new values, and a value that fails to convert leaves its
  // variable unchanged.
  Outcome Parse(const std::vector<std::string>& args);

  // Parse, then: on an error write the message line and the usage text to
  // standard error and exit with status 2; on a help request write the usage
  // text to standard error and exit with status 0. Returns only on success.
  void ParseOrExit(const std::vector<std::string>& args);

  // The whole usage text: "Usage of <program>:\n", then for each option in
  // ascending order of name "  -<name> <kind>\n    \t<usage>", a
  // " (default ...)" note when the default is not the kind's zero value,
  // and a line feed. Kinds are "string", "int" and "uint"; a boolean shows
  // no kind word ("  -<name>\n    \t<usage>", or "  -x\t<usage>" for a
  // one-letter name) and a note only for a default of true.
  std::string Usage() const;

  // True when the last Parse set the option from the command line (even to
  // its default value).
  bool Given(std::string_view name) const { return given_.count(name) != 0; }

  // The arguments left after parsing stopped (empty before Parse).
  const std::vector<std::string>& Args() const { return rest_; }
  // True when parsing stopped at an argument that does not begin with a
  // dash (a word, or ""), not at "-", "--" or the end of the arguments.
  bool StoppedAtWord() const { return stoppedAtWord_; }

  // Every option's name and current value as text, in ascending order of
  // name: "-name=value" for each pair parses back to the same values
  // (a boolean as "true" or "false").
  std::vector<std::pair<std::string, std::string>> Values() const;

 private:
  struct Flag {
    std::variant<std::string*, std::int64_t*, std::uint64_t*, bool*> var;
    std::string usage;
    std::string defValue;  // the default as text, as the usage text shows it
  };

  void add(std::string name, Flag flag);

  std::string program_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  bool stoppedAtWord_ = false;
  std::set<std::string, std::less<>> given_;
};

// `value` in double quotes, as shown in messages and text defaults.
// Backslash escapes: \" and \\; \a \b \f \n \r \t \v; other ASCII control
// bytes and DEL as \xHH; each byte that is not part of valid UTF-8 as \xHH;
// invisible code points (C1 controls, zero-width, bidirectional and other
// format characters, line and paragraph separators) as \uHHHH or
// \UHHHHHHHH. Everything else, other valid UTF-8 included, is kept as is.
// Hex digits are lower case.
std::string Quote(std::string_view value);

}  // namespace flags
