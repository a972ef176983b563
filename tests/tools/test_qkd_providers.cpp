// The qkd program as its users run it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tool_run.h"

namespace {

using ToolResult = tooltest::ToolRun;
using tooltest::qkd;

// Counts by searching again one character after each hit, so overlapping matches count too: "aa"
// in "aaa" gives 2. The exact counts in the test below rest on this.
int count(const std::string &text, const std::string &what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Strings that both providers share are counted, so a provider listed twice or left out changes
// the number; where one appearance is enough, find does.
TEST(QkdProviders, ListsBothProvidersWithTheirAttributesAndTables) {
  // Default plug-in: the module installed next to the program.
  const ToolResult r = qkd("providers");
  ASSERT_EQ(r.status, 0) << r.output;
  const std::string &out = r.output;
  EXPECT_NE(out.find("2 providers"), std::string::npos) << out;
  EXPECT_EQ(count(out, "Quorill Orbisan KD5 speech codec (2900 bps)\n"), 4) << out;  // header and Name, twice
  EXPECT_EQ(count(out, "1.0 (256)"), 2);
  EXPECT_NE(out.find("Converts .QKD files to Raw PCM files"), std::string::npos);
  EXPECT_NE(out.find("Converts Raw PCM files to .QKD files"), std::string::npos);
  EXPECT_NE(out.find(".QKD files [*.QKD]"), std::string::npos);
  EXPECT_NE(out.find("Raw PCM files [*.RAW]"), std::string::npos);
  // Both providers have the codec table with the same 10 entries, but their stream tables differ,
  // 23 entries against 20. Counting each size once shows that the two were not swapped for two
  // copies of one, and the seek entry must likewise turn up for a single provider.
  EXPECT_EQ(count(out, "Interface \"ORV codec\" (10 entries)"), 2);
  EXPECT_EQ(count(out, "Interface \"ORV stream\" (23 entries)"), 1);
  EXPECT_EQ(count(out, "Interface \"ORV stream\" (20 entries)"), 1);
  EXPECT_EQ(count(out, "Warp factor"), 2);
  EXPECT_EQ(count(out, "ORV_stream_seek"), 1);
  // The newline ends the number, so 9 cannot match the start of 90. The two sizes belong together:
  // 9 coded bytes stand for 360 bytes of PCM, which is 180 samples of 16 bits.
  EXPECT_NE(out.find("Maximum frame size  9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Maximum frame size  360\n"), std::string::npos);
}

TEST(QkdProviders, ExplicitPluginAndUsageErrors) {
  const ToolResult explicitPath = qkd(std::string("providers \"") + QKD_PLUGIN_PATH + "\"");
  EXPECT_EQ(explicitPath.status, 0) << explicitPath.output;

  // A plug-in that cannot be loaded gives status 1, apart from the 2 that wrong usage gives below.
  const ToolResult missing = qkd("providers no-such-dir/no-such-plugin.so");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot load plug-in no-such-dir/no-such-plugin.so"), std::string::npos)
      << missing.output;

#if !defined(_WIN32)
  // A bare name is the file in the current folder, never one along the library search path.
  const std::filesystem::path dir = tooltest::scratch_dir("qkd_providers_");
  // A folder left by an earlier run has to go first: copy_file without an overwrite option throws
  // when its target exists.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(QKD_PLUGIN_PATH, dir / "plug.so");
  const std::string in = "cd \"" + dir.string() + "\" && ";
  const std::string tool = std::string(" \"") + QKD_TOOL_PATH + "\" ";
  const struct {
    std::string command;
    int status;
    const char *says;
  } bare[] = {
      {in + "QKD_PLUGIN=plug.so" + tool + "providers", 0, "2 providers"},
      {in + tool + "providers plug.so", 0, "2 providers"},
      {in + tool + "providers missing.so", 1, "./missing.so"},
  };
  for (const auto &c : bare) {
    // The braces make the redirection cover the whole chain, cd included, so that error text
    // reaches the output searched here. The shell needs the semicolon before the closing brace.
    const ToolResult r = tooltest::run_command("{ " + c.command + "; } 2>&1");
    EXPECT_EQ(r.status, c.status) << c.command << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.command << "\n" << r.output;
  }
  // Reached even after a mismatch above, because EXPECT, unlike ASSERT, does not leave the test.
  std::filesystem::remove_all(dir);
#endif

  const struct {
    const char *arguments;
    int status;
    const char *says;
  } cases[] = {
      {"", 2, "no command given"},
      {"frobnicate", 2, "unknown command 'frobnicate'"},
      {"providers a.so b.so", 2, "more than one plug-in"},
      {"providers --bogus", 2, "unknown option '--bogus'"},
      {"--help", 0, "usage: qkd <command>"},
      {"providers --help", 0, "usage: qkd providers [PLUGIN]"},
  };
  for (const auto &c : cases) {
    const ToolResult r = qkd(c.arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << c.arguments << "\n" << r.output;
  }
}

}  // namespace
