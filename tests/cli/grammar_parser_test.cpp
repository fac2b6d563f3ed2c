// The grammar parser and printer: tables of grammars against their element
// arrays and printed form, syntax and structure errors with their messages,
// a corpus of grammar files replayed, and the program's handling of bad
// grammars (checked before the model is read).
#include "cli-test-support.h"

#include "grammar-parser.h"

#include <cstdio>

using namespace cli_test;

namespace {

// Elements in a compact form independent of the printer: Cx (CHAR), Nx
// (CHAR_NOT), Ux (RNG_UPPER), Ax (CHAR_ALT), @n (RULE_REF), | (ALT), .
// (END); a character outside 33-126 is written U+XXXX.
std::string show(const std::vector<olvex_grammar_element> & rule) {
    // Elements are joined by single spaces. The rule made for [b-c]* as root_1 reads "Cb Uc @1 |
    // .": a character, the upper end of its range, a reference to rule 1, an empty alternative and
    // the end.
    std::string out;
    for (const olvex_grammar_element & e : rule) {
        if (!out.empty()) {
            out += ' ';
        }
        auto chr = [&](char kind) {
            out += kind;
            // A blank is left out of the readable range, so it appears as U+0020 and cannot be
            // taken for the separator between elements.
            if (e.value > 32 && e.value < 127) {
                out += static_cast<char>(e.value);
            } else {
                // Room enough: a 32-bit value has at most 8 hex digits, which with "U+" and the
                // closing null makes 11.
                char buf[16];
                std::snprintf(buf, sizeof buf, "U+%04X", e.value);
                out += buf;
            }
        };
        switch (e.type) {
            case OLVEX_GRETYPE_END: out += '.'; break;
            case OLVEX_GRETYPE_ALT: out += '|'; break;
            case OLVEX_GRETYPE_RULE_REF: out += '@' + std::to_string(e.value); break;
            case OLVEX_GRETYPE_CHAR: chr('C'); break;
            case OLVEX_GRETYPE_CHAR_NOT: chr('N'); break;
            case OLVEX_GRETYPE_CHAR_RNG_UPPER: chr('U'); break;
            case OLVEX_GRETYPE_CHAR_ALT: chr('A'); break;
            // An unknown element type stays visible as a question mark, so the comparison with the
            // expected rule fails instead of passing over it.
            default: out += '?';
        }
    }
    return out;
}

struct parsed {
    grammar_parser::parse_state state;
    std::string err;
};

// Runs the parser with standard error captured, so tests can compare its messages as strings. The
// text goes in as a C string and would end at a null byte. GoogleTest allows one stderr capture at
// a time, so a caller must not have one open.
parsed parse(const std::string & text) {
    testing::internal::CaptureStderr();
    // The parser runs while p is being built, between the start and the end of the capture; err is
    // filled in afterwards.
    parsed p{grammar_parser::parse(text.c_str()), ""};
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// print_grammar writes to a FILE, so the output goes through a temporary file and is read back.
// Its error messages go to standard error and reach the caller only if err is given.
std::string printed(const grammar_parser::parse_state & state, std::string * err = nullptr) {
    scratch_dir dir;
    const fs::path path = dir / "printed.txt";
    FILE * f = std::fopen(path.c_str(), "wb");
    testing::internal::CaptureStderr();
    grammar_parser::print_grammar(f, state);
    const std::string e = testing::internal::GetCapturedStderr();
    // Closing flushes the buffered output, so this must come before the file is read.
    std::fclose(f);
    if (err) {
        *err = e;
    }
    return read_file(path);
}

} // namespace

// Every construct of the notation: the rules, the ids (order of first
// mention, generated names numbered by their own id), and the printed form.
TEST(GrammarParser, GrammarsGiveTheirElementArraysAndPrintBack) {
    // Operators become generated rules, as the expected prints show: x* gives "r ::= x r |", x+
    // gives "r ::= x r | x" and x? gives "r ::= x |". Each generated name ends in its own id. In
    // "(a | b)+" the group is root_1, a and b take 2 and 3, and the repeat is root_4, because it
    // is made only once the plus is read.
    struct {
        const char * name;
        std::string text;
        std::map<std::string, uint32_t> ids;
        // One string per rule in the form made by show, at the index equal to the rule's id.
        std::vector<std::string> rules;
        // Printed text has its escapes resolved and is not always valid input again: the class
        // [^a-z\]\x41-] prints as [^a-z]A-], where the first closing bracket would now end it.
        std::string print;
    } cases[] = {
        {"alternatives and a starred class", "root ::= \"a\" | [b-c]*",
         {{"root", 0}, {"root_1", 1}},
         {"Ca | @1 .", "Cb Uc @1 | ."},
         "root ::= [a] | root_1 \nroot_1 ::= [b-c] root_1 | \n"},
        {"a group repeated: its id comes before the ids inside and after it",
         "root ::= (a | b)+\na ::= \"x\"\nb ::= \"y\"",
         {{"root", 0}, {"root_1", 1}, {"a", 2}, {"b", 3}, {"root_4", 4}},
         {"@4 .", "@2 | @3 .", "Cx .", "Cy .", "@1 @4 | @1 ."},
         "root ::= root_4 \nroot_1 ::= a | b \na ::= [x] \nb ::= [y] \nroot_4 ::= root_1 root_4 | root_1 \n"},
        {"optional literal, then an operator on the generated rule", "root ::= \"ab\"? [x]*?",
         {{"root", 0}, {"root_1", 1}, {"root_2", 2}, {"root_3", 3}},
         {"@1 @3 .", "Ca Cb | .", "Cx @2 | .", "@2 | ."},
         "root ::= root_1 root_3 \nroot_1 ::= [a] [b] | \nroot_2 ::= [x] root_2 | \nroot_3 ::= root_2 | \n"},
        {"negated class with ranges, a trailing dash and escapes", "root ::= [^a-z\\]\\x41-] [a-]",
         {{"root", 0}},
         {"Na Uz A] AA A- Ca A- ."},
         "root ::= [^a-z]A-] [a-] \n"},
        {"escapes and UTF-8 in a literal", "root ::= \"\\t\\n\\r\\\\\\\"\\[\\u00e9\\U0001F600é€\"",
         {{"root", 0}},
         {"CU+0009 CU+000A CU+000D C\\ C\" C[ CU+00E9 CU+1F600 CU+00E9 CU+20AC ."},
         "root ::= [<U+0009>] [<U+000A>] [<U+000D>] [\\] [\"] [[] [<U+00E9>] [<U+1F600>] [<U+00E9>] [<U+20AC>] \n"},
        {"comments, blank lines, a continued alternative and an empty class and literal",
         "# commands\n\nroot ::= \"a\" | # first\n   \"b\" [] \"\" # second\n\n# end",
         {{"root", 0}},
         {"Ca | Cb ."},
         "root ::= [a] | [b] \n"},
        {"CR LF and lone CR end rules and their comments; a reference before its definition",
         "a ::= b \"x\" # one\r\nb ::= \"y\" # two\rc ::= a",
         {{"a", 0}, {"b", 1}, {"c", 2}},
         {"@1 Cx .", "Cy .", "@0 ."},
         "a ::= b [x] \nb ::= [y] \nc ::= a \n"},
        {"line ends inside a group are blanks", "root ::= (\n  \"a\"\n  | \"b\"\n)",
         {{"root", 0}, {"root_1", 1}},
         {"@1 .", "Ca | Cb ."},
         "root ::= root_1 \nroot_1 ::= [a] | [b] \n"},
        {"a later definition replaces the earlier", "a ::= \"x\"\na ::= \"y\" | ",
         {{"a", 0}},
         {"Cy | ."},
         "a ::= [y] | \n"},
        {"names with dashes and digits; a group after an item repeats alone; a four-byte character",
         "my-rule2 ::= \"x\" (\"a\" | \"b\")* \"\xF0\x9F\x98\x80\"",
         {{"my-rule2", 0}, {"my-rule2_1", 1}, {"my-rule2_2", 2}},
         {"Cx @2 CU+1F600 .", "Ca | Cb .", "@1 @2 | ."},
         "my-rule2 ::= [x] my-rule2_2 [<U+1F600>] \nmy-rule2_1 ::= [a] | [b] \nmy-rule2_2 ::= my-rule2_1 my-rule2_2 | \n"},
        {"a rule may match the empty text, and recurse after a character", "list ::= \"(\" list \")\" list | ",
         {{"list", 0}},
         {"C( @0 C) @0 | ."},
         "list ::= [(] list [)] list | \n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const parsed p = parse(c.text);
        EXPECT_EQ(p.err, "");
        EXPECT_EQ(p.state.symbol_ids, c.ids);
        std::vector<std::string> rules;
        for (const auto & r : p.state.rules) {
            rules.push_back(show(r));
        }
        EXPECT_EQ(rules, c.rules);
        EXPECT_EQ(printed(p.state), c.print);
        // c_rules gives pointers into the rules of p.state, not copies, so they are valid only
        // while that state lives unchanged.
        const auto ptrs = p.state.c_rules();
        // The loop below indexes both arrays by the same number, so a difference in size has to
        // stop the test here.
        ASSERT_EQ(ptrs.size(), p.state.rules.size());
        for (size_t i = 0; i < ptrs.size(); ++i) {
            EXPECT_EQ(ptrs[i], p.state.rules[i].data());
        }
    }
}

// A text without rules is an empty grammar, without a message.
TEST(GrammarParser, TextWithoutRulesIsEmptyAndSilent) {
    // Covers no text at all, blanks only, a comment without a line end, and mixed line ends with
    // an indented comment.
    for (const std::string text : {"", "  \t", "# only a comment", "\n\r\n# a\n  # b\n\n"}) {
        const parsed p = parse(text);
        EXPECT_TRUE(p.state.rules.empty());
        EXPECT_TRUE(p.state.symbol_ids.empty());
        EXPECT_EQ(p.err, "") << text;
    }
}

// Every syntax error, undefined reference and left recursion: one message
// naming line and column (characters, not bytes) with the rest of the text,
// and no rules at all.
TEST(GrammarParser, BadGrammarsGiveOneMessageAndNoRules) {
    struct {
        // Columns count from 1. In the case with é the stray bracket is the 14th character but the
        // 15th byte, so a parser counting bytes would report 15.
        std::string text;
        // Only the part after the common prefix; the final line feed is added in the comparison.
        // In the case "x* \"a\"" with an empty x, root never names itself: the rule generated for
        // the star can come back to itself without reading a character, and the message names the
        // rule in which it was written.
        std::string message;
    } cases[] = {
        {"::= \"a\"", "expecting name at line 1, column 1: ::= \"a\""},
        {"root \"a\"", "expecting ::= at line 1, column 6: \"a\""},
        {"root ::= \"a\"\n| \"b\"", "expecting name at line 2, column 1: | \"b\""},
        {"a ::= \"x\" )", "expecting newline or end at line 1, column 11: )"},
        {"a ::=\nb ::= \"x\"", "expecting newline or end at line 2, column 3: ::= \"x\""},
        {"root ::= \"é\" ]", "expecting newline or end at line 1, column 14: ]"},
        {"root ::= (\"a\" | \"b\"", "expecting ')' at line 1, column 20: "},
        {"root ::= (\"a\"\n\n", "expecting ')' at line 3, column 1: "},
        {"root ::= *", "expecting preceding item to */+/? at line 1, column 10: *"},
        {"root ::= [] +", "expecting preceding item to */+/? at line 1, column 13: +"},
        {"root ::= \"abc", "unexpected end of input at line 1, column 14 (the literal opened at line 1, column 10 is not closed)"},
        {"root ::= [a-", "unexpected end of input at line 1, column 13 (the character class opened at line 1, column 10 is not closed)"},
        {"root ::= [^ab\\", "unexpected end of input at line 1, column 15"},
        {"root ::= \"\\q\"", "unknown escape at line 1, column 11: \\q\""},
        {"root ::= \"\\x4\"", "expecting 2 hex chars at line 1, column 13: 4\""},
        {"root ::= [\\u00g0]", "expecting 4 hex chars at line 1, column 13: 00g0]"},
        {"root ::= \"\\U0001F60", "expecting 8 hex chars at line 1, column 13: 0001F60"},
        {"root ::= cmd\ncmd ::= \" go\" arg\n", "undefined rule 'arg' at line 2, column 15: arg\n"},
        // the earliest undefined reference in the text, whatever the ids
        {"root ::= b a\nx ::= a", "undefined rule 'b' at line 1, column 10: b a\nx ::= a"},
        {"root :: \"a\"", "expecting ::= at line 1, column 6: :: \"a\""},
        {"a ::= \"x\"\r\nb ::= \"y\" )", "expecting newline or end at line 2, column 11: )"},
        {"root ::= root \"a\"", "left recursion in rule 'root' (it can reach itself before matching a character) at line 1, column 1: root ::= root \"a\""},
        {"x ::= \"\"\nroot ::= x* \"a\"",
         "left recursion in rule 'root' (it can reach itself before matching a character) at line 2, column 1: root ::= x* \"a\""},
        {"root ::= a root | \"b\"\na ::= \"x\"?",
         "left recursion in rule 'root' (it can reach itself before matching a character) at line 1, column 1: root ::= a root | \"b\"\na ::= \"x\"?"},
        {"a ::= b \"x\"\nb ::= \"y\" | a", "left recursion in rule 'a' (it can reach itself before matching a character) at line 1, column 1: a ::= b \"x\"\nb ::= \"y\" | a"},
        {"root ::= ((\"a\")? | root) \"b\"",
         "left recursion in rule 'root' (it can reach itself before matching a character) at line 1, column 1: root ::= ((\"a\")? | root) \"b\""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        const parsed p = parse(c.text);
        // A failed parse leaves nothing half built. Both the rules and the names must be empty, so
        // testing the rules for emptiness is enough to detect failure.
        EXPECT_TRUE(p.state.rules.empty());
        EXPECT_TRUE(p.state.symbol_ids.empty());
        // The whole captured text is compared, so a second message would fail the case too.
        EXPECT_EQ(p.err, "parse: error parsing grammar: " + c.message + "\n");
    }
}

// Deep nesting is refused before it can exhaust the parser's stack, and
// long inputs of other kinds parse in time linear in their size.
TEST(GrammarParser, DeepAndLongInputs) {
    // The first parenthesis is at column 10, so 256 open groups fill columns 10 to 265 and the
    // 257th, at column 266, is the one refused.
    std::string deep = "root ::= " + std::string(100000, '(');
    parsed p = parse(deep);
    EXPECT_TRUE(p.state.rules.empty());
    // Only the start is compared, because the message goes on to quote the rest of the text, which
    // is nearly 100000 parentheses. The failure output is cut short for the same reason.
    EXPECT_EQ(p.err.rfind("parse: error parsing grammar: groups nested more than 256 deep at line 1, column 266: ", 0), 0u)
        << p.err.substr(0, 200);

    // 200 groups stay under the limit of 256. Each one becomes a rule of its own, which with root
    // makes 201.
    std::string nested = "root ::= " + std::string(200, '(') + "\"a\"" + std::string(200, ')');
    p = parse(nested);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.state.rules.size(), 201u);

    // A chain of 20000 rules, each naming the next: the structure checks
    // walk it without recursion.
    std::string chain;
    // Writes r0 to r19999, each referring to the next. r20000 is mentioned by the last of them but
    // defined only after the loop, without which the parse would fail on an undefined rule.
    for (int i = 0; i < 20000; ++i) {
        chain += "r" + std::to_string(i) + " ::= r" + std::to_string(i + 1) + "\n";
    }
    chain += "r20000 ::= \"z\"\n";
    p = parse(chain);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.state.rules.size(), 20001u);
    // The later definition of r20000 replaces the one ending in "z", so the chain now closes into
    // a ring in which no character is ever read.
    chain += "r20000 ::= r0\n";
    p = parse(chain);
    EXPECT_TRUE(p.state.rules.empty());
    // Every rule of the ring can reach itself, so the check accepts whichever one the message
    // names.
    EXPECT_NE(p.err.find("left recursion in rule 'r"), std::string::npos);
}

// Printing stops at the first malformed rule with its message; what was
// written stays. A name-less id fails like a missing key.
TEST(GrammarParser, PrintingMalformedRules) {
    using E = olvex_grammar_element;
    // These element arrays are built by hand to break the rules that parsed grammars keep. In the
    // messages "0,1" is the rule's index followed by the element's, both from 0.
    struct {
        std::vector<std::vector<E>> rules;
        // What is printed before the error remains: with a CHAR_ALT after a reference, the name r1
        // is already written when the element without a preceding character is met.
        std::string out;
        std::string err;
    } cases[] = {
        {{{{OLVEX_GRETYPE_CHAR, 'a'}, {OLVEX_GRETYPE_END, 0}}, {}},
         "r0 ::= [a] \n",
         "malformed rule, does not end with OLVEX_GRETYPE_END: 1"},
        {{{{OLVEX_GRETYPE_CHAR_RNG_UPPER, 'z'}, {OLVEX_GRETYPE_END, 0}}},
         "r0 ::= ",
         "OLVEX_GRETYPE_CHAR_RNG_UPPER without preceding char: 0,0"},
        {{{{OLVEX_GRETYPE_RULE_REF, 1}, {OLVEX_GRETYPE_CHAR_ALT, 'b'}, {OLVEX_GRETYPE_END, 0}}},
         "r0 ::= r1 ",
         "OLVEX_GRETYPE_CHAR_ALT without preceding char: 0,1"},
        {{{{OLVEX_GRETYPE_CHAR, 'a'}, {OLVEX_GRETYPE_END, 0}, {OLVEX_GRETYPE_END, 0}}},
         "r0 ::= [a] ",
         "unexpected end of rule: 0,1"},
        {{{{OLVEX_GRETYPE_RULE_REF, 7}, {OLVEX_GRETYPE_END, 0}}},
         "r0 ::= ",
         "map::at:  key not found"},
    };
    for (const auto & c : cases) {
        grammar_parser::parse_state s;
        s.rules = c.rules;
        // Names exist only for ids 0 and 1, so the last case, which refers to rule 7, fails when
        // its name is looked up.
        s.symbol_ids = {{"r0", 0}, {"r1", 1}};
        std::string err;
        EXPECT_EQ(printed(s, &err), c.out);
        EXPECT_EQ(err, "\nprint_grammar: error printing grammar: " + c.err + "\n");
    }
    grammar_parser::parse_state s;
    // An empty rule keeps its place as a null pointer, so positions in c_rules still match the
    // rule ids.
    s.rules = {{{OLVEX_GRETYPE_END, 0}}, {}};
    EXPECT_EQ(s.c_rules(), (std::vector<const olvex_grammar_element *>{s.rules[0].data(), nullptr}));
}

// The grammars kept with the fuzz target's seeds: each either parses and
// prints without an error, or fails with exactly one message.
TEST(GrammarParser, SeedCorpusReplays) {
    // The path starts from the source directory, so the test finds the files whatever the working
    // directory is.
    const fs::path dir = fs::path(CLI_SOURCE_DIR) / "tests" / "cli" / "fuzz" / "corpus-grammar";
    int n = 0;
    for (const auto & entry : fs::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::string text = read_file(entry.path());
        const parsed p = parse(text);
        // The file name decides what is expected: a seed starting with "bad-" must give no rules,
        // and any other must give some. A new seed has to be named accordingly.
        const bool bad = entry.path().filename().string().rfind("bad-", 0) == 0;
        EXPECT_EQ(p.state.rules.empty(), bad) << p.err;
        if (bad) {
            EXPECT_EQ(p.err.rfind("parse: error parsing grammar: ", 0), 0u);
            // There may be more than one line feed, since the single message quotes the rest of
            // the text and that can span several lines.
            EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n') >= 1, true);
        } else {
            std::string err;
            EXPECT_FALSE(printed(p.state, &err).empty());
            EXPECT_EQ(err, "");
        }
        ++n;
    }
    // Guards against a missing or emptied corpus, with which the loop would check nothing and
    // still pass.
    EXPECT_GE(n, 6);
}

// The program reads the grammar before the model: a bad one ends the run
// with the usage status and the parser's message, whatever the model.
TEST(GrammarProgram, BadGrammarsAreUsageErrors) {
    scratch_dir dir;
    const std::string clip = (samples_dir() / "clip04.wav").string();
    // No file is ever written under this name. If the model were read first, the run would fail on
    // it and the grammar messages below would not appear.
    const std::string absent_model = (dir / "absent.bin").string();
    write_file(dir / "commands.vbnf", "root ::= \" go\" dir\ndir ::= \" left\" | \" right\"\n");
    write_file(dir / "broken.vbnf", "root ::= \" go\" (\n");
    // A directory with a grammar file's name: the path exists but cannot be read as a file, which
    // must give the read error and not be parsed as grammar text.
    fs::create_directory(dir / "folder.vbnf");
    // --grammar takes either a path or the grammar itself, and the cases use both. With the rule
    // name "start" the grammar is valid and gets printed, even under -np, before the unknown rule
    // is reported.
    struct {
        std::vector<std::string> args;
        // Each string must occur somewhere in standard error; their order is not checked.
        std::vector<std::string> messages;
    } cases[] = {
        {{"--grammar", "root ::= \"a", "--grammar-rule", "root"},
         {"parse: error parsing grammar: unexpected end of input at line 1, column 12",
          "error: failed to parse grammar \"root ::= \"a\"\n"}},
        {{"--grammar", (dir / "broken.vbnf").string(), "--grammar-rule", "root"},
         {"parse: error parsing grammar: expecting ')' at line 2, column 1: \n",
          "error: failed to parse grammar \"" + (dir / "broken.vbnf").string() + "\"\n"}},
        {{"--grammar", "root ::= go\n", "--grammar-rule", "root"},
         {"undefined rule 'go' at line 1, column 10: go\n"}},
        {{"--grammar", "root ::= root \" a\"", "--grammar-rule", "root"}, {"left recursion in rule 'root'"}},
        {{"--grammar", "# nothing but a comment", "--grammar-rule", "root"},
         {"error: failed to parse grammar \"# nothing but a comment\"\n"}},
        {{"--grammar", (dir / "commands.vbnf").string(), "--grammar-rule", "start"},
         {"main: grammar:\nroot ::= [ ] [g] [o] dir \ndir ::= [ ] [l] [e] [f] [t] | [ ] [r] [i] [g] [h] [t] \n\n",
          "error: grammar rule 'start' not found\n"}},
        {{"--grammar", (dir / "folder.vbnf").string(), "--grammar-rule", "root"},
         {"error: failed to read grammar file '" + (dir / "folder.vbnf").string() + "'\n"}},
        {{"--grammar", "root ::= \" a\"", "--grammar-rule", "root", "--grammar-penalty", "nan"},
         {"error: invalid value 'nan' for argument --grammar-penalty (a number of at least 0)\n"}},
        {{"--grammar", "root ::= \" a\"", "--grammar-rule", "root", "--grammar-penalty", "-1"},
         {"error: invalid value '-1' for argument --grammar-penalty (a number of at least 0)\n"}},
    };
    for (const auto & c : cases) {
        // The grammar argument labels the case in a failure report.
        SCOPED_TRACE(c.args[1]);
        std::vector<std::string> args = {"-m", absent_model, "-np"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(clip);
        const run_output r = run_cli(args);
        // 2 is the usage status, shared by syntax errors, unreadable files, unknown rule names and
        // bad penalty values.
        EXPECT_EQ(r.status, 2) << r.err;
        for (const std::string & m : c.messages) {
            EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
        }
        // This message would mean that the run had gone on to the missing model, so its absence
        // shows that the grammar was checked first.
        EXPECT_EQ(r.err.find("failed to initialize olvex context"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}
