// olvex-quantize refuses a type it cannot write with a reason a user can
// act on and the list of types it can, before it reads any model.
#include "cli-test-support.h"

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
