// Grammars on the demo model end to end: a grammar of a few sentences
// built from the model's words mends a clip's transcript, and a penalty of
// 0 leaves the transcript as it is without a grammar.
#include "cli-test-support.h"

using namespace cli_test;

namespace {

// Every sentence a voice-command set of this model might hold; clip01 says
// the first two.
const char * const k_sentences = "root ::= sentence+\n"
                                 "sentence ::= \" wide wide live nation.\" | \" arm movie?\" | \" after north.\" |\n"
                                 "    \" create clock other girl?\" | \" door want.\"\n";

run_output transcribe(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-m", demo_model().string(), "-t", "1", "-np", "-bs", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back((samples_dir() / "clip01.wav").string());
    return run_cli(args);
}

} // namespace

TEST(GrammarProgram, SentenceGrammarMendsTheTranscriptAndZeroPenaltyChangesNothing) {
    CLI_REQUIRE_FILE(demo_model());
    scratch_dir dir;
    write_file(dir / "sentences.vbnf", k_sentences);

    // Without a grammar the model hears the question as a statement.
    const run_output plain = transcribe({});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "\n[00:00:00.820 --> 00:00:02.200]   wide wide live nation.\n"
                         "[00:00:03.300 --> 00:00:04.040]   arm movie.\n");

    const run_output steered = transcribe({"--grammar", (dir / "sentences.vbnf").string(), "--grammar-rule", "root"});
    ASSERT_EQ(steered.status, 0) << steered.err;
    EXPECT_EQ(steered.out, "\n[00:00:00.820 --> 00:00:02.200]   wide wide live nation.\n"
                           "[00:00:03.300 --> 00:00:04.040]   arm movie?\n");
    EXPECT_NE(steered.err.find("main: grammar:\nroot ::= root_2 \nsentence ::= [ ] [w] [i] [d] [e] "), std::string::npos)
        << steered.err;

    const run_output unpushed =
        transcribe({"--grammar", k_sentences, "--grammar-rule", "root", "--grammar-penalty", "0"});
    ASSERT_EQ(unpushed.status, 0) << unpushed.err;
    EXPECT_EQ(unpushed.out, plain.out);
}
