/*
 * Checks parseFlags against a table of argument lists and their expected outcome, error message
 * and device-listing switch, then checks the exact usage text. The table shows that one dash or
 * two both name an option, that three dashes or an empty name are bad syntax, and that the first
 * argument that is not an option ends parsing. It also shows that help wins over anything after
 * it, and that a boolean takes only an attached value such as true, TRUE, 1 or false.
 */
#include "main/flags.h"

#include <gtest/gtest.h>

namespace trevanik::main {
namespace {

// One row of the table; listDevices is compared only when the outcome is not an error.
struct Case {
    std::vector<std::string> args;
    Flags::Outcome outcome;
    bool listDevices;
    std::string message;
};

TEST(Flags, FollowTheSingleDashRules) {
    using O = Flags::Outcome;
    const Case cases[] = {
        {{}, O::Run, false, ""},
        {{"-list-devices"}, O::Run, true, ""},
        {{"--list-devices"}, O::Run, true, ""},
        {{"-list-devices=true"}, O::Run, true, ""},
        {{"-list-devices=TRUE"}, O::Run, true, ""},
        {{"-list-devices=1"}, O::Run, true, ""},
        {{"-list-devices", "-list-devices=false"}, O::Run, false, ""},
        // a boolean option never takes the next argument, which then stops parsing
        {{"-list-devices", "false", "-bogus"}, O::Run, true, ""},
        {{"stray", "-list-devices"}, O::Run, false, ""},
        {{"-", "-bogus"}, O::Run, false, ""},
        {{"--", "-bogus"}, O::Run, false, ""},
        {{"-h"}, O::Help, false, ""},
        {{"-help"}, O::Help, false, ""},
        {{"--help"}, O::Help, false, ""},
        {{"-h=anything"}, O::Help, false, ""},
        {{"-help", "-bogus"}, O::Help, false, ""},
        {{"-bogus"}, O::Error, false, "flag provided but not defined: -bogus"},
        {{"--bogus=1"}, O::Error, false, "flag provided but not defined: -bogus"},
        {{"-list-devices", "-x"}, O::Error, true, "flag provided but not defined: -x"},
        {{"---x"}, O::Error, false, "bad flag syntax: ---x"},
        {{"-=x"}, O::Error, false, "bad flag syntax: -=x"},
        {{"-list-devices="},
         O::Error,
         false,
         "invalid boolean value \"\" for -list-devices: parse error"},
        {{"-list-devices=yes"},
         O::Error,
         false,
         "invalid boolean value \"yes\" for -list-devices: parse error"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Joins the arguments with spaces so that a failing expectation names its row.
        for (const auto& a : c.args) shown += a + " ";
        Flags f = parseFlags(c.args);
        EXPECT_EQ(f.outcome, c.outcome) << shown;
        EXPECT_EQ(f.message, c.message) << shown;
        // For an error the switch's value is left unchecked, even where the row records one.
        if (c.outcome != O::Error) {
            EXPECT_EQ(f.listDevices, c.listDevices) << shown;
        }
    }
}

TEST(Flags, UsageNamesTheProgramAndTheOption) {
    // The usage heading names the program; the option is indented by two spaces, and its
    // description follows on the next line after four spaces and a tab.
    EXPECT_EQ(usageText("./trevanik"),
              "Usage of ./trevanik:\n  -list-devices\n    \tList all available media devices and "
              "exit\n");
}

}  // namespace
}  // namespace trevanik::main
