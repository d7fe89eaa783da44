/*
 * Checks HLSConfig's tables of number and text settings against a default config. It also checks
 * that readEnvironment, and only readEnvironment, takes the browser and X server paths from the
 * environment.
 */
#include "parvolet/hls_config.h"

#include <stdlib.h>

#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace parvolet {
namespace {

TEST(Settings, EveryEntryNamesOneFieldWithItsDefaultUnitAndReason) {
    const HLSConfig config;
    std::set<std::string_view> names;
    // Each field by where it lies in `config`.
    std::set<const void*> fields;
    for (const NumberSetting& setting : numberSettings()) {
        SCOPED_TRACE(std::string(setting.name));
        EXPECT_TRUE(names.insert(setting.name).second) << "named twice";
        // Two entries that name the same member share an address in this one config, so a field
        // listed under two names is caught.
        EXPECT_TRUE(fields.insert(&(config.*setting.field)).second) << "a field listed twice";
        // The table's default must match the member's initializer.
        EXPECT_EQ(config.*setting.field, setting.defaultValue);
        EXPECT_FALSE(setting.unit.empty());
        EXPECT_FALSE(setting.why.empty());
    }
    for (const TextSetting& setting : textSettings()) {
        SCOPED_TRACE(std::string(setting.name));
        EXPECT_TRUE(names.insert(setting.name).second) << "named twice";
        EXPECT_TRUE(fields.insert(&(config.*setting.field)).second) << "a field listed twice";
        EXPECT_EQ(config.*setting.field, setting.defaultValue);
        EXPECT_FALSE(setting.why.empty());
    }
}

// Sets or unsets one environment variable for the life of the object.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name(name) {
        // The old value is copied at once, since setenv may invalidate what getenv returned; the
        // name pointer is kept as given, so it must outlive the object.
        if (const char* old = ::getenv(name)) before = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedVariable() {
        if (before) {
            ::setenv(name, before->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

  private:
    const char* name;
    std::optional<std::string> before;
};

TEST(Settings, TheEnvironmentNamesTheBrowserAndTheXServer) {
    struct Case {
        const char* variable;
        std::optional<std::string> value;
        std::string HLSConfig::*field;
        std::string expected;
    };
    const HLSConfig defaults;
    // An empty PARVOLET_CHROMIUM keeps the default, while an empty PARVOLET_XVFB replaces it with
    // an empty path.
    const std::vector<Case> cases = {
        {"PARVOLET_CHROMIUM", std::nullopt, &HLSConfig::chromium, defaults.chromium},
        {"PARVOLET_CHROMIUM", "/opt/browser/chrome", &HLSConfig::chromium, "/opt/browser/chrome"},
        // An empty browser program means none was named.
        {"PARVOLET_CHROMIUM", "", &HLSConfig::chromium, defaults.chromium},
        {"PARVOLET_XVFB", std::nullopt, &HLSConfig::xServer, defaults.xServer},
        {"PARVOLET_XVFB", "/opt/x/Xvfb", &HLSConfig::xServer, "/opt/x/Xvfb"},
        // An empty X server asks for the headless browser.
        {"PARVOLET_XVFB", "", &HLSConfig::xServer, ""},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(std::string(item.variable) + "=" + item.value.value_or("(unset)"));
        // Restored at the end of each pass, so one case's variable does not carry into the next.
        const ScopedVariable variable(item.variable, item.value);
        HLSConfig config;
        // Constructing a config does not read the environment; readEnvironment has to be called.
        EXPECT_EQ(config.*item.field, defaults.*item.field) << "read before it was asked for";
        config.readEnvironment();
        EXPECT_EQ(config.*item.field, item.expected);
    }
}

}  // namespace
}  // namespace parvolet
