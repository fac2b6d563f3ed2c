// olvex-quantize refuses a type it cannot write with a reason a user can
// act on and the list of types it can, before it reads any model; a model it
// cannot read or a target it cannot write fails with status 1 and leaves
// the target, and every other file, as it was.
#include "cli-test-support.h"
#include "olvex-model-quantize.h"
#include "olvex-model-writer.h"

using namespace cli_test;

TEST(QuantizeProgram, RefusedTypesSayWhyAndWhatWorks) {
    scratch_dir dir;
    const std::string out = (dir / "out.bin").string();
    const struct {
        const char * type;
        const char * reason;
    } cases[] = {
        {"f16", "f16 is not a quantised type"},
        {"iq2_xxs", "iq2_xxs needs an importance matrix, which this program does not make"},
        {"q9_9", "unknown type 'q9_9'"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.type);
        const run_output r = run_command({QUANTIZE_PROGRAM, (dir / "absent.bin").string(), out, c.type});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("TYPE is one of "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("q8_0"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("iq2_xxs,"), std::string::npos) << "a type that needs an importance matrix is not offered";
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(QuantizeProgram, FailuresLeaveTheTargetAsItWas) {
    scratch_dir dir;
    const std::vector<uint8_t> model = olvex_tools::model_bytes(olvex_tools::spec_unit());
    const std::string good = (dir / "good.bin").string();
    const std::string bad = (dir / "bad.bin").string();
    write_file(good, std::string(model.begin(), model.end()));
    write_file(bad, std::string(model.begin(), model.begin() + 30));
    const std::string target = (dir / "out.bin").string();
    const std::string folder = (dir / "folder").string();
    fs::create_directory(folder);
    // a file of the user's, under the name a fixed scratch name would take
    const std::string users = target + ".part";
    write_file(users, "the user's own file");
    const struct {
        const char *             what;
        std::vector<std::string> args;
        int                      status;
        std::string              message;
        std::string              target;  // whose content must not change
    } cases[] = {
        {"too few arguments", {good, target}, 2, "usage: ", target},
        {"too many arguments", {good, target, "q8_0", "q4_0"}, 2, "usage: ", target},
        {"absent model", {(dir / "absent.bin").string(), target, "q8_0"}, 1, "cannot open", target},
        {"truncated model", {bad, target, "q8_0"}, 1, "truncated header", target},
        {"target a folder", {good, folder, "q8_0"}, 1, "cannot write " + folder, folder},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        if (!fs::is_directory(c.target)) {
            write_file(c.target, "the user's earlier file");
        }
        std::vector<std::string> argv = {QUANTIZE_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const run_output r = run_command(argv);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (fs::is_directory(c.target)) {
            EXPECT_TRUE(fs::is_empty(c.target));
        } else {
            EXPECT_EQ(read_file(c.target), "the user's earlier file");
        }
        for (const auto & e : fs::directory_iterator(dir.path())) {
            EXPECT_TRUE(e.path() == users || e.path().string().find(".part") == std::string::npos) << e.path();
        }
        EXPECT_EQ(read_file(users), "the user's own file");
    }

    // and a model it can read replaces the target with its quantised copy
    std::vector<uint8_t> expected;
    std::string err;
    ASSERT_TRUE(olvex_quantize_model(model, VORN_TYPE_Q4_1, expected, &err)) << err;
    const run_output r = run_command({QUANTIZE_PROGRAM, good, target, "q4_1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(target) == std::string(expected.begin(), expected.end()));
    EXPECT_EQ(read_file(users), "the user's own file");
}
