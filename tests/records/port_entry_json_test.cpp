#include "records/port_entry_json.hpp"

#include <gtest/gtest.h>

namespace kelvane::records {
namespace {

constexpr const char* kBareEntry =
    R"({"metadataAccess":null,"launch":null,"project":null,"serviceName":null,"id":"UDP::::53:","port":53,)"
    R"("protocol":"UDP","address":"::","pid":null,"process":"Unknown process","command":[],"executable":null,)"
    R"("cwd":null,"parentPid":null,"user":null,"startedAt":null,"memory":null,"cpu":null,"system":true,)"
    R"("protected":true,"restartable":false,"restartReason":"The original environment and process supervisor )"
    R"(cannot be safely reproduced.","permissionLimited":true})";

PortEntry bare_entry() {
  PortEntry entry;
  entry.protocol = "UDP";
  entry.address = "::";
  entry.port = 53;
  entry.id = entry_id(entry.protocol, entry.address, entry.port, std::nullopt);
  return entry;
}

PortEntry full_entry() {
  PortEntry entry;
  entry.metadataAccess = records::MetadataAccess{records::AccessState::Available,
                                                 records::AccessState::PermissionDenied,
                                                 records::AccessState::ProtectedResource};
  records::ProjectIdentity project;
  project.name = "shop";
  project.rootPath = "/home/dev/shop";
  project.displayPath = "~/shop";
  project.frameworks = {"Next.js"};
  project.repository = records::RepositoryInfo{"GitHub", "acme", "shop", "github.com/acme/shop",
                                                "https://github.com/acme/shop"};
  project.gitDirty = false;
  project.evidence = "Process working directory";
  project.manifests = {"package.json"};
  entry.project = project;
  records::DisplayLaunchContext launch;
  launch.id = "0b7f2f4e-4a8c-4d7e-9c55-1f1b9a9e6d01";
  launch.command = "npm run dev";
  launch.executable = "/usr/bin/npm";
  launch.args = {"run", "dev"};
  launch.workingDirectory = "/home/dev/shop";
  launch.environment = {{"TOKEN", std::nullopt}, {"HOME", "/home/dev"}};
  launch.launchRoot = {812, 1700000000};
  entry.launch = launch;
  entry.serviceName = "Next.js";
  entry.protocol = "TCP";
  entry.address = "127.0.0.1";
  entry.port = 3000;
  entry.pid = 812;
  entry.id = entry_id(entry.protocol, entry.address, entry.port, entry.pid);
  entry.process = "node \"dev\"\n\x01";
  entry.command = {"node", "server.js", "h\xc3\xa9"};
  entry.startedAt = 1700000000;
  entry.memory = 123456789;
  entry.cpu = 12.5f;
  entry.user = "dev";
  entry.system = false;
  entry.isProtected = false;
  entry.permissionLimited = false;
  return entry;
}

TEST(PortEntryJson, WritesEveryKeyInOrderWithNulls) {
  EXPECT_EQ(to_json_text(bare_entry()), kBareEntry);
  EXPECT_EQ(bare_entry().id, "UDP::::53:");
}

TEST(PortEntryJson, WritesNestedRecordsAndEscapesText) {
  std::string text = to_json_text(full_entry());
  EXPECT_NE(text.find(R"("id":"TCP:127.0.0.1:3000:812")"), std::string::npos);
  EXPECT_NE(text.find(R"("process":"node \"dev\"\n\u0001")"), std::string::npos);
  EXPECT_NE(text.find(R"("cpu":12.5,)"), std::string::npos);
  EXPECT_NE(text.find(R"("metadataAccess":{"cwd":"available","executable":"permissionDenied","command":"protectedResource"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("environment":[{"name":"HOME","value":"/home/dev"},{"name":"TOKEN","value":null}])"),
            std::string::npos);
  EXPECT_NE(text.find("\"h\xc3\xa9\""), std::string::npos);
}

TEST(PortEntryJson, RoundTripsAndCopiesDeeply) {
  PortEntry source = full_entry();
  auto back = read_entry(to_json_text(source));
  ASSERT_TRUE(back.has_value()) << back.error();
  // The environment is written in name order.
  std::swap(source.launch->environment[0], source.launch->environment[1]);
  EXPECT_EQ(*back, source);
  PortEntry copy = source;
  copy.command.push_back("--extra");
  copy.project->name = "other";
  EXPECT_EQ(source.command.size(), 3u);
  EXPECT_EQ(source.project->name, "shop");
}

TEST(PortEntryJson, ReaderAcceptsOlderAndLooserForms) {
  // Optional keys missing, unknown keys, and the positional form whose first four values may be missing.
  std::string minimal =
      R"({"id":"TCP:0.0.0.0:80:","port":80,"protocol":"TCP","address":"0.0.0.0","process":"x","command":[],)"
      R"("system":true,"protected":true,"restartable":false,"restartReason":"r","permissionLimited":true,"extra":{"a":[1]}})";
  auto entry = read_entry(minimal);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_FALSE(entry->pid);
  EXPECT_FALSE(entry->cpu);
  EXPECT_EQ(to_json_text(*entry).find("extra"), std::string::npos);

  std::string positional = R"([null,null,null,null,"TCP:0.0.0.0:80:",80,"TCP","0.0.0.0",null,"x",[],null,null,null,)"
                           R"(null,null,null,12,true,true,false,"r",true])";
  auto from_array = read_entry(positional);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(from_array->cpu, 12.0f);
}

TEST(PortEntryJson, ReaderFailuresNameTheFault) {
  const std::string tail = R"("system":true,"protected":true,"restartable":false,"permissionLimited":true)";
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  for (const Case& c : {
           Case{"{" + tail + R"(,"id":"a","port":1,"protocol":"TCP","address":"a","process":"x","command":[]})",
                "missing field `restartReason`"},
           Case{"{" + tail + "}", "missing field `id`"},
           Case{R"({"port":1,"port":1})", "duplicate field `port`"},
           Case{R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
           Case{R"({"pid":-4})", "invalid value: integer `-4`, expected u32"},
           Case{R"({"startedAt":1.5})", "invalid type: floating point `1.5`, expected u64"},
           Case{R"({"metadataAccess":{"cwd":"available","executable":"available"}})", "missing field `command`"},
           Case{R"({"metadataAccess":{"cwd":"PermissionDenied"}})", "unknown variant `PermissionDenied`, expected one of"},
           Case{R"({"metadataAccess":5})", "invalid type: integer `5`, expected struct MetadataAccess"},
           Case{R"({"project":{"name":"a"}})", "missing field `rootPath`"},
           Case{R"([null])", "invalid length 4, expected struct PortEntry with 23 elements"},
           Case{R"([null,null,null,null,"a",1])", "invalid length 6, expected struct PortEntry with 23 elements"},
           Case{"true", "invalid type: boolean `true`, expected struct PortEntry"},
           Case{"{\"id\":\"a", "invalid string: missing closing quote"},
       }) {
    auto entry = read_entry(c.text);
    ASSERT_FALSE(entry.has_value()) << c.text;
    EXPECT_EQ(entry.error().rfind(c.error_prefix, 0), 0u) << entry.error();
    EXPECT_NE(entry.error().find(" at line 1 column "), std::string::npos) << entry.error();
  }
}

}  // namespace
}  // namespace kelvane::records
