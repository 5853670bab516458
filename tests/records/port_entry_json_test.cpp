/*
 * Checks the JSON text of a port entry in both directions, then the EntryTexts writer, which keeps
 * texts between calls. One fixture with almost nothing set and one filled in feed the writer and
 * reader tests, while the failure cases compare how an error message begins. The EntryTexts tests
 * take to_json_text as the reference: whatever the object kept from an earlier list, its output
 * has to equal a fresh write byte for byte. Their lists start from starting_list, whose entry
 * order the later steps index into, and the last test shares one EntryTexts between two threads.
 */
#include "records/port_entry_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <thread>

#include "records/entry_texts.hpp"

namespace kelvane::records {
namespace {

// Fixes the key order and the default values at once: bare_entry sets four fields and the rest of
// this text comes from a default-constructed PortEntry. Unset optionals are written as null rather
// than left out, so a changed default or a moved key fails the comparison.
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
  // Without a pid the last part of the id is empty but its colon stays: UDP, the address :: and
  // port 53 join to UDP::::53: with two of the four colons belonging to the address.
  entry.id = entry_id(entry.protocol, entry.address, entry.port, std::nullopt);
  return entry;
}

PortEntry full_entry() {
  PortEntry entry;
  // Three different states, so that two swapped fields would show in the written text.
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
  // TOKEN stands before HOME here while the writer puts HOME first, which makes the sorting
  // visible; the missing value has to come out as null instead of dropping the name.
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
  // The bytes c3 a9 are one accented letter in UTF-8, which the writer passes through unescaped.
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
  // Equality looks at the environment in order, hence the swap above: the text gives back HOME,
  // TOKEN while full_entry lists TOKEN, HOME.
  EXPECT_EQ(*back, source);
  // Changes a vector and a nested record in the copy; the source must keep its 3 arguments and the
  // name shop, or the two would be sharing storage.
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
  // An unknown key is skipped on reading and not carried along into the next write.
  EXPECT_EQ(to_json_text(*entry).find("extra"), std::string::npos);

  // Holds 23 values in the key order of the object form. The 18th is cpu, given as the integer 12,
  // which the reader takes as the float 12.0.
  std::string positional = R"([null,null,null,null,"TCP:0.0.0.0:80:",80,"TCP","0.0.0.0",null,"x",[],null,null,null,)"
                           R"(null,null,null,12,true,true,false,"r",true])";
  auto from_array = read_entry(positional);
  ASSERT_TRUE(from_array.has_value()) << from_array.error();
  EXPECT_EQ(from_array->cpu, 12.0f);
}

TEST(PortEntryJson, ReaderFailuresNameTheFault) {
  // Leaves out restartReason, so the first case, which adds the other required keys, fails on that
  // key alone. The second case lacks several and reports id, the first of them in record order.
  const std::string tail = R"("system":true,"protected":true,"restartable":false,"permissionLimited":true)";
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // A bad value is reported when it is read, before missing keys are looked for: {"port":65536}
  // also lacks an id, yet the message is about 65536, one above the u16 maximum. For arrays the
  // length is the place of the first required value not found: [null] gives 4, because places 0 to
  // 3 may be absent, and six values give 6, the place of protocol.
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
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The position is checked separately because its column differs from case to case.
    EXPECT_EQ(entry.error().rfind(c.error_prefix, 0), 0u) << entry.error();
    EXPECT_NE(entry.error().find(" at line 1 column "), std::string::npos) << entry.error();
  }
}

// An owner with a secret in its arguments, listening on two sockets.
std::vector<PortEntry> owner_sockets(std::uint32_t pid, std::uint64_t started, std::vector<std::string> command) {
  std::vector<PortEntry> sockets;
  for (std::uint16_t port : {4000, 4001}) {
    PortEntry entry;
    entry.protocol = "TCP";
    entry.address = "127.0.0.1";
    // Spreads the ports by pid: 900 gives 5800 and 5801, 901 gives 5802 and 5803. The largest
    // possible result is 4001 + 999 * 2 = 5999, which fits 16 bits. Pids 1000 apart share ports,
    // but the pid keeps their ids distinct.
    entry.port = static_cast<std::uint16_t>(port + pid % 1000 * 2);
    entry.pid = pid;
    entry.startedAt = started;
    entry.id = entry_id(entry.protocol, entry.address, entry.port, entry.pid);
    entry.process = "node";
    entry.command = command;
    entry.memory = 1000;
    entry.cpu = 0.0f;
    sockets.push_back(std::move(entry));
  }
  return sockets;
}

// Index 0 is full_entry, 1 is bare_entry, 2 and 3 are the sockets of pid 900. The steps and erase
// calls below rely on these places.
std::vector<PortEntry> starting_list() {
  std::vector<PortEntry> list = {full_entry(), bare_entry()};
  for (auto& entry : owner_sockets(900, 1700000100, {"node", "server.js", "--token", "tok-0123456789abcdef"}))
    list.push_back(std::move(entry));
  return list;
}

TEST(EntryTexts, WritesTheBytesOfAFreshWriteWhateverChangedSinceTheLastList) {
  struct Step {
    const char* what;
    // Changes the list in place, so the steps build on each other; moving or removing one alters
    // the input of those after it.
    std::function<void(std::vector<PortEntry>&)> change;
  };
  const std::vector<Step> steps = {
      {"first list", [](auto&) {}},
      {"nothing changed", [](auto&) {}},
      {"cpu and memory of one owner", [](auto& list) {
         list[2].cpu = 3.25f;
         list[2].memory = 2000;
       }},
      {"an owner rewrote its arguments", [](auto& list) {
         // Pid and start second stay as they were, so these two alone cannot tell that the
         // arguments are new.
         for (std::size_t i : {2u, 3u}) list[i].command = {"node", "--password=hunter2-hunter2", "worker"};
       }},
      {"one socket of it with other arguments", [](auto& list) { list[3].command = {"node", "title only"}; }},
      {"a later process on the reused pid", [](auto& list) {
         // Here the pid stays 900 while the start second moves, so nothing kept for the earlier
         // process applies any more.
         for (std::size_t i : {2u, 3u}) {
           list[i].startedAt = 1700000500;
           list[i].command = {"python3", "-m", "http.server", "--api-key=sk_live_abcdefghijklmnop"};
         }
       }},
      {"a project attached, as the worker writes it", [](auto& list) { list[2].project = full_entry().project; }},
      {"the reply again without it", [](auto& list) { list[2].project.reset(); }},
      {"the same id twice with different facts", [](auto& list) {
         // The twin has the id of entry 2 but another system flag and command, and an unchanged
         // copy of entry 2 follows it. An id alone therefore does not settle which text belongs to
         // an entry.
         PortEntry twin = list[2];
         twin.system = !twin.system;
         twin.command.push_back("--twin");
         list.push_back(twin);
         list.push_back(list[2]);
       }},
      {"no start second, arguments changed", [](auto& list) {
         // With 0 as start second in this step and the next, pid and start stay equal while the
         // arguments change, so a masked text reused on that basis would be stale.
         list[2].startedAt = 0;
         list[2].command = {"node", "--secret=first-secret-value"};
       }},
      {"no start second, arguments changed again", [](auto& list) {
         list[2].command = {"node", "--secret=second-secret-value"};
       }},
      {"ill-formed text from the system", [](auto& list) {
         // None of these is complete UTF-8: ff and fe never occur in it, c3 lacks its second byte
         // and e2 82 its third. Both writers must treat them alike.
         list[1].process = "bad\xff\xc3";
         list[1].command = {"\xfe\x80", "h\xc3\xa9", "--token=\xe2\x82"};
       }},
      {"a cpu that is not a number", [](auto& list) { list[0].cpu = std::nanf(""); }},
      {"the same cpu that is not a number", [](auto&) {}},
      {"entries gone, one new, the order reversed", [](auto& list) {
         // Keeps the first three entries, adds the two sockets of pid 77 and reverses the five, so
         // surviving entries turn up at new positions.
         list.erase(list.begin() + 3, list.end());
         for (auto& entry : owner_sockets(77, 1700000200, {"ruby", "app.rb"})) list.push_back(std::move(entry));
         std::reverse(list.begin(), list.end());
       }},
      {"an owner listed again after it was gone", [](auto& list) {
         for (auto& entry : owner_sockets(900, 1700000100, {"node", "server.js", "--token", "tok-0123456789abcdef"}))
           list.push_back(std::move(entry));
       }},
      {"an empty list", [](auto& list) { list.clear(); }},
      {"a list after the empty one", [](auto& list) { list = starting_list(); }},
  };
  // Lives outside the loop, since a new object for each step would have nothing kept and would
  // prove no more than a first write.
  EntryTexts texts;
  std::vector<PortEntry> list = starting_list();
  for (const Step& step : steps) {
    step.change(list);
    const std::string written = texts.write(list);
    EXPECT_EQ(written, to_json_text(list)) << step.what;
    // Equality alone would not notice a secret that both writers let through.
    for (const char* secret : {"tok-0123456789abcdef", "hunter2-hunter2", "sk_live_abcdefghijklmnop", "first-secret-value",
                               "second-secret-value"})
      EXPECT_EQ(written.find(secret), std::string::npos) << step.what << ": " << secret;
  }
}

TEST(EntryTexts, KeepsOnlyWhatTheLastListHoldsAndAtMostItsBoundOfOwners) {
  EntryTexts texts;
  std::vector<PortEntry> list = starting_list();
  for (auto& entry : owner_sockets(901, 1700000100, {"node", "b.js"})) list.push_back(std::move(entry));
  texts.write(list);
  // bare_entry has no pid, so it counts among the 6 entries but adds no owner.
  EXPECT_EQ(texts.kept_entries(), list.size());
  EXPECT_EQ(texts.kept_owners(), 3u);  // full_entry's owner and the two with two sockets each

  list.erase(list.begin(), list.begin() + 4);  // full_entry, bare_entry and owner 900 are gone
  texts.write(list);
  EXPECT_EQ(texts.kept_entries(), 2u);
  EXPECT_EQ(texts.kept_owners(), 1u);

  std::vector<PortEntry> crowd;
  // Goes ten owners past the bound, with one entry each, so some owners cannot be kept and must
  // still be written correctly.
  const std::size_t owners = MaskedArgvTexts::kMaxKept + 10;
  for (std::size_t index = 0; index < owners; ++index) {
    PortEntry entry = owner_sockets(static_cast<std::uint32_t>(100000 + index), 1700000000, {})[0];
    entry.command = {"worker", "--key=k" + std::to_string(index) + "-secret-value"};
    crowd.push_back(std::move(entry));
  }
  // The second round writes the same list against what the first left behind. The bound applies to
  // owners; entries are kept for the whole list.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(texts.write(crowd), to_json_text(crowd)) << round;
    EXPECT_EQ(texts.kept_entries(), crowd.size()) << round;
    EXPECT_LE(texts.kept_owners(), MaskedArgvTexts::kMaxKept) << round;
  }
  texts.write({});
  EXPECT_EQ(texts.kept_entries(), 0u);
  EXPECT_EQ(texts.kept_owners(), 0u);
}

TEST(EntryTexts, CallersAtTheSameTimeEachGetTheirOwnList) {
  // The scan reply and the project worker's event write at the same time, one list each.
  EntryTexts texts;
  std::vector<PortEntry> reply = starting_list();
  std::vector<PortEntry> event = reply;
  // Both lists hold the same ids with different facts, so a text taken over from the other
  // thread's list would show as a mismatch.
  event[2].project = full_entry().project;
  event[3].cpu = 9.5f;
  const std::string reply_text = to_json_text(reply), event_text = to_json_text(event);
  auto writer = [&texts](const std::vector<PortEntry>& list, const std::string& expected) {
    // A fatal assertion returns from this lambda alone: it ends the rounds of its own thread, and
    // both joins are still reached.
    for (int round = 0; round < 200; ++round) ASSERT_EQ(texts.write(list), expected) << round;
  };
  std::thread first(writer, std::cref(reply), std::cref(reply_text));
  std::thread second(writer, std::cref(event), std::cref(event_text));
  first.join();
  second.join();
}

}  // namespace
}  // namespace kelvane::records
